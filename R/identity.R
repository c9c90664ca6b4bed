#' Generate a new identity
#'
#' Creates a fresh identity (secret key): a hybrid post-quantum key
#' (ML-KEM-768 combined with X25519, as `age-keygen` makes by default since
#' age 1.4), or with `pq = FALSE` a legacy X25519 key. The key stays inside
#' the native library; R code only ever holds a handle to it, and printing
#' the object shows its recipient string (the public key), never the
#' secret. The key is wiped from memory when the object is garbage
#' collected or R exits. Store it with [tw_write_identity()] (or, for a
#' keyring, take its text with [tw_export_identity()]).
#'
#' A file encrypted to a hybrid recipient stays confidential even against
#' an attacker who records it today and can one day break X25519 (a large
#' quantum computer). Its recipient string ("age1pq1...") is 1959
#' characters long, and a file to hybrid recipients cannot also go to
#' X25519 recipients or a passphrase.
#'
#' @section When to make X25519 keys: Only tools that know the hybrid type
#'   read files to hybrid recipients: age 1.3 and later, rage 0.13 and
#'   later, the npm package `age-encryption`. Peers older than age 1.3,
#'   such as Debian 12's `age` 1.1.1, cannot; make an X25519 key with `pq =
#'   FALSE` for them, or for recipients whose tools you do not know. Making
#'   one warns, once per session (class `tarnwell_warning_legacy`;
#'   `options(tarnwell.legacy_warning = FALSE)` silences it), and so does
#'   encrypting to X25519 recipients: see [tw_encrypt()], section
#'   Post-quantum policy.
#'
#' @param pq Make a hybrid post-quantum identity (`TRUE`, the default) or a
#'   legacy X25519 one (`FALSE`).
#' @return An identity object of class `tarnwell_identity`.
#' @seealso [tw_identity()] to load identities, [tw_recipients()] for the
#'   public keys.
#' @export
#' @examples
#' id <- tw_keygen()
#' id
#' nchar(tw_recipients(id))
#' secret <- tw_encrypt("attack at dawn", id)
#' tw_decrypt(secret, id, as = "text")
#'
#' # A legacy X25519 key, for peers older than age 1.3 (this warns once
#' # per session).
#' legacy <- tw_keygen(pq = FALSE)
#' tw_recipients(legacy)
tw_keygen <- function(pq = TRUE) {
  if (!is.logical(pq) || length(pq) != 1 || is.na(pq)) {
    abort("identity", "pq must be TRUE or FALSE")
  }
  pair <- if (pq) .Call(age_c_keygen_pq) else .Call(age_c_keygen)
  id <- new_identity(unwrap(pair))
  if (!pq) legacy_warning("keygen")
  id
}

#' The secret keys of an identity, as text
#'
#' Returns the identity strings (`"AGE-SECRET-KEY-PQ-1..."`,
#' `"AGE-SECRET-KEY-1..."`) of an identity's keys: the one way a secret key
#' becomes an R string, on purpose, to store it where a file is not the
#' right place, such as the system's keyring or a CI secret.
#' [tw_identity()] takes the strings back. Printing, formatting or
#' converting an identity ([print()], [format()], [as.character()]) shows
#' its recipients only, and no message or condition ever contains a secret
#' key.
#'
#' An R string cannot be wiped: it stays in the session's memory until R
#' reuses it, may be written to disk by swap or by [save.image()], and
#' ends up in the history or a log if printed. Hand it straight to where it
#' is stored, and prefer [tw_write_identity()] (a key file, mode 0600,
#' optionally protected by a passphrase) wherever a file will do.
#'
#' @section Keyring: With the keyring package, store the key once and load
#'   it in later sessions without a key file:
#'   ```
#'   keyring::key_set_with_value("tarnwell", "me", password = tw_export_identity(id))
#'   id <- tw_identity(keyring::key_get("tarnwell", "me"))
#'   ```
#'   An identity with several keys gives several strings: store each under
#'   a name of its own, or one key per identity.
#'
#' @param identity An identity object, or identity strings and key file
#'   paths as taken by [tw_identity()].
#' @inheritParams tw_encrypt
#' @return A character vector with one identity string per key.
#' @export
#' @examples
#' id <- tw_keygen()
#' key <- tw_export_identity(id)
#' identical(tw_recipients(tw_identity(key)), tw_recipients(id))
#' rm(key)
tw_export_identity <- function(identity, ...) {
  check_dots(..., kind = "identity")
  identity <- as_identity(identity)
  unwrap(.Call(age_c_identity_export, identity$handle))
}

#' Load identities from identity strings and key files
#'
#' Builds one identity object from any mix of identity strings and key file
#' paths. An element that starts with `"AGE-SECRET-KEY-"` (upper or lower
#' case) is taken as an identity string (exactly as given, without
#' trimming); any other element is the path of a key file, with `~`
#' expanded; a key file may also be a pipe or FIFO (such as `/dev/stdin`,
#' see [tw_encrypt_file()], section Files). Key files are read as `age`
#' reads them (and as [tw_write_identity()] and `age-keygen` write them), at
#' most 1 MiB: every line is blank, a comment (starting with `#`) or one
#' identity in upper case, with nothing before or after it (CRLF line ends
#' are fine). Any other line (an identity in lower case or with spaces
#' around it, a note, a pasted fragment, a recipient string, an SSH or age
#' plugin key) and a NUL byte anywhere are errors that name the file and the
#' line number, never the line's content; so a key file read here is one
#' that every age tool reads. A recipients file given as a key file is
#' refused as such. Identity strings given directly are accepted in upper
#' or in lower case, not mixed. Both types
#' are read, also side by side: X25519 identities (`"AGE-SECRET-KEY-1..."`)
#' and hybrid post-quantum ones (`"AGE-SECRET-KEY-PQ-1..."`, see
#' [tw_keygen()]).
#'
#' @section Passphrase-protected key files: A key file may be an age file
#'   encrypted to a passphrase, armored or not, that holds the key file's
#'   text: what `age-keygen | age -p -a > key.age` and
#'   `tw_write_identity(id, "key.age", passphrase = ...)` write. Its
#'   passphrase is given as `passphrase =` here, the only function that
#'   takes it; wherever else a key file path is accepted as an identity
#'   ([tw_decrypt()], [tw_decrypt_file()], [tw_read_rds()],
#'   [tw_recipients()], recipients arguments), and here without
#'   `passphrase`, the passphrase is asked for without echo when an
#'   encrypted key file is met, in an interactive session; elsewhere that
#'   is an error that says so. The decrypted key text is read and wiped
#'   inside the native library; it never becomes an R string. One
#'   passphrase serves every encrypted key file of one call. An encrypted
#'   key file made for recipients (not a passphrase) cannot be read here:
#'   decrypt it with its identity first.
#'
#' @param x A character vector of identity strings and key file paths,
#'   identity objects, or a list of these.
#' @param passphrase For passphrase-protected key files: their passphrase
#'   (a string), or `NULL` or `TRUE` to ask for it when one is met (in an
#'   interactive session). Must be named. Ignored for key files that are
#'   not encrypted.
#' @inheritParams tw_encrypt
#' @return An identity object of class `tarnwell_identity` holding every
#'   key found, in order.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile()
#' tw_write_identity(id, path)
#' same <- tw_identity(path)
#' identical(tw_recipients(same), tw_recipients(id))
#'
#' # A passphrase-protected key file (a low work factor keeps the example
#' # fast; use the default for real keys).
#' locked <- tempfile(fileext = ".age")
#' tw_write_identity(id, locked, passphrase = "key file passphrase", work_factor = 10)
#' readLines(locked)[1]
#' same <- tw_identity(locked, passphrase = "key file passphrase")
#' identical(tw_recipients(same), tw_recipients(id))
#' unlink(c(path, locked))
tw_identity <- function(x, ..., passphrase = NULL) {
  check_dots(..., kind = "identity")
  parse_identity(x, passphrase, arg = "x")
}

# One identity object from x: identity objects, identity strings and key
# file paths, or a list of these. Arguments are named by position in
# messages (arg[2], arg[[1]][3]); their text is shown only when it names an
# existing file.
parse_identity <- function(x, passphrase = NULL, call = sys.call(sys.parent()),
                           arg = "identity") {
  if (inherits(x, "tarnwell_identity")) {
    return(check_usable(x, arg, call))
  }
  if (!is.null(passphrase) && !isTRUE(passphrase)) {
    passphrase <- get_passphrase(passphrase, "identity", call = call)
  } else {
    passphrase <- NULL
  }
  if (is.list(x)) {
    parts <- lapply(seq_along(x), function(i) {
      parse_identity(x[[i]], passphrase, call, sprintf("%s[[%d]]", arg, i))
    })
    if (length(parts) == 0) {
      abort("identity", "no identities supplied", call)
    }
    if (length(parts) == 1) {
      return(parts[[1]])
    }
    return(new_identity(unwrap(.Call(age_c_identity_merge, lapply(parts, `[[`, "handle")), call)))
  }
  if (!is.character(x)) {
    abort("identity", "identities must be identity objects, identity strings or key file paths",
          call)
  }
  x <- unname(x)
  is_file <- !is_identity_string(x)
  for (i in which(is_file)) {
    check_key_path(x[i], element_label(arg, i, length(x)), "identity", call)
  }
  use_progress("identity", call)
  files <- which(is_file)
  x[files] <- native_path(x[files])
  pair <- .Call(age_c_identity_parse_passphrase, x, is_file, passphrase)
  if (identical(pair[[1]], "passphrase")) {
    # An encrypted key file, and no passphrase yet: ask, and read again.
    pair <- .Call(age_c_identity_parse_passphrase, x, is_file,
                  ask_keyfile_passphrase(pair[[2]], call))
  }
  if (identical(pair[[2]], "failed to parse identity") && (length(x) > 1 || grepl("[", arg, fixed = TRUE))) {
    # Which string: each is tried alone (cheap, and only on failure).
    bad <- Find(function(i) {
      !is_file[i] && !identical(.Call(age_c_identity_parse, x[i], FALSE)[[1]], "")
    }, seq_along(x))
    pair[[2]] <- sprintf("%s: invalid identity string", element_label(arg, bad, length(x)))
  }
  new_identity(unwrap(pair, call))
}

# What tw_identity() takes as an identity string rather than a path.
is_identity_string <- function(x) startsWith(x, "AGE-SECRET-KEY-") | startsWith(x, "age-secret-key-")

# arg, or arg[i] when it has several elements.
element_label <- function(arg, i, n) if (n == 1) arg else sprintf("%s[%d]", arg, i)

# Refuses an element of an identity or recipients argument that is not an
# existing file, saying what it looks like (a recipient given as an
# identity, an SSH or plugin key) and naming it by position: the text may
# be a passphrase or a mistyped key, never shown.
check_key_path <- function(x, label, kind, call) {
  if (!is.na(x) && nzchar(x) && file.exists(native_path(x))) {
    return(invisible())
  }
  lower <- tolower(x)
  abort(kind, if (is.na(x)) {
    sprintf("%s is NA", label)
  } else if (startsWith(lower, "age1") && kind == "identity") {
    why <- unwrap(.Call(age_c_recipient_check, x), call)
    if (grepl("plugin", why)) {
      sprintf("%s is an age plugin recipient: %s", label, why)
    } else {
      sprintf(paste("%s is a recipient string (a public key), not an identity: decrypting",
                    "takes the identity (\"AGE-SECRET-KEY-...\") or the key file it belongs to"),
              label)
    }
  } else if (startsWith(lower, "age-plugin-")) {
    sprintf("%s is an age plugin identity: age plugins are not supported", label)
  } else if (grepl("^(ssh-|ecdsa-sha2-|sk-ssh-|sk-ecdsa-)", lower)) {
    sprintf("%s is an SSH key: SSH keys are not supported", label)
  } else if (kind == "identity") {
    sprintf("%s is neither an identity string nor the path of an existing key file%s", label,
            if (startsWith(label, "identity")) " (a passphrase goes to passphrase =)" else "")
  } else {
    sprintf(paste("%s is neither a recipient string, an identity string nor the path of an",
                  "existing recipients or key file (a passphrase goes to passphrase =)"), label)
  }, call)
}

#' Recipient strings of an identity
#'
#' The public keys that others encrypt to so that the identity can
#' decrypt: "age1..." for an X25519 key, "age1pq1..." (1959 characters) for
#' a hybrid post-quantum key. Printing an identity shortens the long ones;
#' this function returns them whole.
#'
#' @param identity An identity object, or identity strings and key file
#'   paths as taken by [tw_identity()].
#' @inheritParams tw_encrypt
#' @return A character vector with one recipient string per key.
#' @export
#' @examples
#' id <- tw_keygen()
#' tw_recipients(id)
tw_recipients <- function(identity, ...) {
  check_dots(..., kind = "identity")
  identity <- as_identity(identity)
  unwrap(.Call(age_c_identity_pubkeys, identity$handle))
}

#' Write an identity to a key file
#'
#' Writes every key of the identity to a key file in the usual age format:
#' per key a `# created:` line with the current time (ISO 8601, UTC), a
#' `# public key:` line and the identity string (`AGE-SECRET-KEY-1...`, or
#' `AGE-SECRET-KEY-PQ-1...` for a hybrid post-quantum key), in the
#' identity's order. The file is written as
#' [tw_encrypt_file()] writes a decrypted output (see its section Files):
#' with permission bits 0600, also when it is encrypted to a passphrase,
#' named only once complete and on disk, so an existing file is either
#' left as it was or replaced completely. `path` must not exist, or with `overwrite =
#' TRUE` be a regular file; symbolic links, directories, devices and FIFOs
#' are refused (resolve a symbolic link with [normalizePath()] if you mean
#' the file it points to). An existing `path` is found before a passphrase
#' is asked for.
#' On Windows, access rights (in place of permission bits), device names
#' and a kill during the commit are handled as the section Windows of
#' [tw_encrypt_file()] says.
#'
#' With `passphrase`, the key file's text is encrypted to the passphrase
#' (scrypt) and written as an armored age file, as `age-keygen | age -p -a`
#' writes one: [tw_identity()] reads it with the passphrase, and so do
#' `age -d -i` and other age tools that read encrypted key files. The key
#' text exists only inside the native library, which wipes it.
#'
#' @param identity An identity object.
#' @param path Path of the key file.
#' @param overwrite Replace an existing file (a regular file)? Otherwise an
#'   existing file is an error and stays unchanged.
#' @param passphrase `NULL` (the default) for a plain key file; a
#'   passphrase string, or `TRUE` to ask for it twice without echo in an
#'   interactive session, for a passphrase-protected one. Must be named. An
#'   empty passphrase is refused.
#' @param work_factor The scrypt work factor (base-2 logarithm of the cost),
#'   2 to 22, with `passphrase` only; see [tw_encrypt()].
#' @inheritParams tw_encrypt
#' @return `path`, invisibly.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile()
#' tw_write_identity(id, path)
#' readLines(path, n = 2)  # the comment lines, not the secret key
#'
#' # Protected by a passphrase (a low work factor keeps the example fast).
#' locked <- tempfile(fileext = ".age")
#' tw_write_identity(id, locked, passphrase = "key file passphrase", work_factor = 10)
#' readLines(locked)[1]
#' unlink(c(path, locked))
tw_write_identity <- function(identity, path, overwrite = FALSE, ..., passphrase = NULL,
                              work_factor = 18L) {
  check_dots(..., kind = "identity")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  identity <- as_identity(identity)
  created <- format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  if (is.null(passphrase)) {
    if (!missing(work_factor)) {
      abort("encrypt", "work_factor applies to a passphrase only")
    }
    target <- check_path(path, "path")
    unwrap(.Call(age_c_identity_write, identity$handle, target, created, overwrite))
    return(invisible(path))
  }
  work_factor <- check_work_factor(work_factor)
  target <- check_output(path, "path", overwrite)
  passphrase <- get_passphrase(passphrase, "encrypt", confirm = TRUE)
  use_progress("encrypt")
  unwrap(.Call(age_c_identity_write_passphrase, identity$handle, target, created, overwrite,
               passphrase, work_factor))
  invisible(path)
}

new_identity <- function(handle) {
  structure(list(handle = handle), class = "tarnwell_identity")
}

as_identity <- function(x, call = sys.call(sys.parent())) {
  if (inherits(x, "tarnwell_identity")) {
    return(check_usable(x, "identity", call))
  }
  if (is.character(x) || is.list(x)) {
    return(parse_identity(x, call = call))
  }
  abort("identity", paste("identity must be an identity object, identity strings, key file",
                          "paths, or a list of these"), call)
}

# The recipient strings, or NULL for an identity without keys: printing
# never fails.
recipients_or_null <- function(x) {
  pair <- .Call(age_c_identity_pubkeys, x$handle)
  if (identical(pair[[1]], "")) pair[[2]] else NULL
}

# What an identity that holds no keys is ("serialised", "freed"), or
# "live".
identity_state <- function(x) unwrap(.Call(age_c_identity_state, x$handle))

unusable_text <- c(
  serialised = paste(
    "came back from serialisation (saveRDS(), save.image(), serialize(), or a worker",
    "process), which never carries secret keys: load it again with tw_identity() from its",
    "key file, and give workers the key file's path"),
  freed = "has been freed"
)

# The identity object, or an error that says why it holds no keys.
check_usable <- function(x, arg, call) {
  state <- identity_state(x)
  if (state != "live") {
    abort("identity", sprintf("%s %s", arg, unusable_text[[state]]), call)
  }
  x
}

#' @export
format.tarnwell_identity <- function(x, ...) {
  recipients <- recipients_or_null(x)
  if (is.null(recipients)) {
    state <- identity_state(x)
    if (state == "freed") {
      return("<tarnwell_identity: freed>")
    }
    return(c("<tarnwell_identity: no keys>",
             strwrap(paste("It", unusable_text[[state]]), width = 72, prefix = "  ")))
  }
  n <- length(recipients)
  c(sprintf("<tarnwell_identity: %d key%s>", n, if (n == 1) "" else "s"),
    paste0("  ", short_recipient(recipients)))
}

# A recipient string as shown when printing: a hybrid one (1959
# characters) by its start and end, marked as post-quantum.
short_recipient <- function(r) {
  long <- nchar(r) > 62
  r[long] <- paste0(substr(r[long], 1, 24), "...", substring(r[long], nchar(r[long]) - 7),
                    " (post-quantum)")
  r
}

#' @export
print.tarnwell_identity <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @export
as.character.tarnwell_identity <- function(x, ...) {
  tw_recipients(x)
}

#' @export
#' @importFrom utils str
str.tarnwell_identity <- function(object, ...) {
  n <- length(recipients_or_null(object))
  state <- if (n == 0) identity_state(object) else "live"
  cat(sprintf(" tarnwell_identity (%s)\n", if (state == "serialised") {
    "no keys: came back from serialisation"
  } else {
    sprintf("%d key%s", n, if (n == 1) "" else "s")
  }))
  invisible()
}
