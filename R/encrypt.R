#' Encrypt and decrypt raw vectors and text
#'
#' `tw_encrypt()` encrypts a raw vector, or a string as its bytes, into an
#' age v1 file held in memory: either to one or more recipients (public
#' keys) or to a passphrase. `tw_decrypt()` reverses it with an identity
#' (secret key) or the passphrase, and reads the armored and binary forms
#' alike.
#'
#' A passphrase is stretched with scrypt at cost \eqn{2^{work\_factor}}.
#' The default work factor 18 takes about 256 MiB of memory and roughly a
#' second, for encryption and again for decryption; each step of one doubles
#' both. Work factors from 2 to 22 are accepted; files with a work factor
#' above 22 are refused when read.
#'
#' @param x For `tw_encrypt()`, a raw vector or a single string. For
#'   `tw_decrypt()`, a raw vector holding an age file (binary or armored),
#'   armored text (a string, or a character vector of lines as returned by
#'   [readLines()]), or the path of an age file: a single string without a
#'   line break that does not start with the armor's begin line is read
#'   as a path, as [tw_inspect()] reads it, and the file read whole into
#'   memory (use [tw_decrypt_file()] for files larger than memory).
#' @param recipients Recipient strings ("age1..." for X25519, "age1pq1..."
#'   for hybrid post-quantum keys), identity objects, identity strings, paths
#'   of recipients files or key files, or a list of these; identities and
#'   key files stand for their recipients (see [tw_read_recipients()] for
#'   how strings are told apart). A key given more than once gets one
#'   stanza. Hybrid recipients cannot be mixed with X25519 ones (the file
#'   would be no stronger than X25519); the error names the entries of
#'   each type.
#' @param passphrase A passphrase string, or `TRUE` to ask for it without
#'   echo in an interactive session. Give exactly one of `recipients` and
#'   `passphrase` (of `identity` and `passphrase` for decryption). An empty
#'   passphrase is refused for encryption.
#' @param armor Produce ASCII-armored output (`TRUE`) instead of binary
#'   (`FALSE`; `NA` counts as `FALSE`).
#' @param work_factor The scrypt work factor (base-2 logarithm of the cost),
#'   2 to 22; used with a passphrase only.
#' @param identity An identity object, identity strings and key file paths
#'   as taken by [tw_identity()], or a list of these; every key of every
#'   element is tried.
#' @param as Return the plaintext as a raw vector (`"raw"`) or as a UTF-8
#'   string (`"text"`).
#' @param ... Not used: an argument that matches no parameter is refused
#'   with an error that names it but never repeats its value.
#' @return `tw_encrypt()`: a raw vector, or with `armor = TRUE` a single
#'   string holding the armored file (without its final newline; add one, or
#'   use [writeLines()], when writing it to a file). `tw_decrypt()`: the
#'   plaintext as a raw vector or a string.
#' @section Text and locales: Strings (text, passphrases, armored text)
#'   are used as the bytes they hold, whatever the session's locale; only a
#'   string declared latin1 is converted to UTF-8 first. A passphrase read
#'   from a file in a C locale (as under cron or in a container) is thus
#'   the same passphrase as when typed in a UTF-8 session or given to
#'   other age tools.
#' @section Errors: Every failure raises a condition of class
#'   `c("tarnwell_error_<kind>", "tarnwell_error", "error", "condition")`
#'   with a `kind` field: `"identity"`, `"recipient"`, `"encrypt"`,
#'   `"decrypt"`, `"io"`, `"internal"`, from [tw_inspect()] `"format"`
#'   (a file that is not a well-formed age file), and from [tw_read_rds()]
#'   `"content"` (an authentic file whose content is not an R object), and
#'   `"policy"` (refused by the post-quantum policy, see below). A decryption that fails
#'   says why in the reader's terms: input that is not an age file ("not an
#'   age file"), a file changed or truncated after it was written (its
#'   payload does not authenticate), no matching identity, a wrong
#'   passphrase. Arguments are checked
#'   before any work. The condition's call names the function only (`tw_decrypt()`),
#'   never its arguments, and no message contains a passphrase or a
#'   secret key. (R's [traceback()] still shows the calls as written.)
#'   An element of `identity` or `recipients` that is not a key is named
#'   by its position (`recipients[2]`, `identity[[1]]`), with what it
#'   looks like (a recipient string given as an identity, an SSH key, an
#'   age plugin key) and what to use instead; its text is repeated only
#'   when it names an existing file.
#' @section Post-quantum policy: X25519 keys are legacy keys: a file
#'   encrypted to one could be decrypted later by anyone who records it now
#'   and has a large quantum computer then. Hybrid post-quantum keys
#'   ([tw_keygen()]'s default) are not. Encrypting to X25519 recipients
#'   warns, once per session, with a warning of class
#'   `tarnwell_warning_legacy` (field `kind`: `"encrypt"`, or `"keygen"`
#'   from `tw_keygen(pq = FALSE)`); `options(tarnwell.legacy_warning =
#'   FALSE)` silences it. Decrypting with X25519 identities does not warn:
#'   the risk was taken when the file was made, decrypting is how old
#'   files are moved to new keys, and a warning on every read of an old
#'   archive would only teach users to silence the ones that matter
#'   ([tw_inspect()] shows whether a file is post-quantum).
#'
#'   The policy of `AGE_PQC_REQUIRED`, as other age tools read it, comes
#'   from the option `tarnwell.pqc_required`, or where that is unset from
#'   the environment variable `AGE_PQC_REQUIRED` itself, so that one
#'   setting governs every age tool on a machine: `"YES"` refuses to
#'   encrypt to X25519 recipients and to decrypt files with classic
#'   recipient stanzas (X25519, and SSH ones from other tools);
#'   `"ALLOW_ONLY_DECRYPT"` refuses only the encryption; `"ALLOW_INSECURE"`
#'   (the default) refuses neither. Passphrases (scrypt) are not affected.
#'   A refusal is an error of kind `"policy"` that names the offending
#'   recipients (by their position in `recipients`) or stanzas (by
#'   number), raised before any work: no output is written, no passphrase
#'   asked for, no scrypt run.
#' @section Threads: The payload of an input larger than 2 MiB is sealed
#'   or opened on several threads (native threads, which never call R): by
#'   default as many as there are cores the R process may run on. The
#'   option `tarnwell.threads` sets the number (1: R's thread alone);
#'   without it, the environment variable `TARNWELL_THREADS` does; the
#'   option wins when both are set. Either must be a whole number of at
#'   least 1. The output is the same whatever the number. More threads
#'   finish sooner but spend somewhat more CPU time in all (on our test
#'   machine, a tenth to a fifth more with two threads than with one, on
#'   1 GiB files and 256 MiB vectors): where CPU time counts more than
#'   waiting, as on a shared machine or with one R process per core, set 1.
#' @section Interrupts and progress: Every long step (the payload of a
#'   large input, scrypt, a header with many stanzas, key files with many
#'   keys, a wait for a pipe's writer or data) stops within about a tenth
#'   of a second when the user interrupts (Ctrl-C): the library wipes its
#'   secrets, closes its files and discards its output (an existing file
#'   is left as it was), and R then raises its ordinary interrupt, a
#'   condition of class `c("interrupt", "condition")`, which
#'   `tryCatch(interrupt = )` catches and which otherwise ends the
#'   evaluation as Ctrl-C does (the option `interrupt` runs, as for any
#'   interrupt). In an interactive session, a step that lasts longer than
#'   about two seconds (the `cli.progress_show_after` option of the cli
#'   package) shows a progress bar, which is cleared from the screen when
#'   the step ends, interrupted or not; the option `tarnwell.progress =
#'   FALSE` turns the bars off. Non-interactive sessions (scripts, tests,
#'   logs) never show one.
#' @export
#' @examples
#' id <- tw_keygen()
#' secret <- tw_encrypt("attack at dawn", tw_recipients(id))
#' tw_decrypt(secret, id, as = "text")
#'
#' armored <- tw_encrypt("attack at dawn", id, armor = TRUE)
#' writeLines(armored)
#' tw_decrypt(armored, id, as = "text")
#'
#' # A passphrase; a low work factor keeps the example fast (use the
#' # default for real data).
#' locked <- tw_encrypt(charToRaw("hello"), passphrase = "correct horse", work_factor = 10)
#' rawToChar(tw_decrypt(locked, passphrase = "correct horse"))
tw_encrypt <- function(x, recipients = NULL, passphrase = NULL, armor = FALSE,
                       work_factor = 18L, ...) {
  check_dots(..., kind = "encrypt")
  armor <- check_flag(armor, "armor", "encrypt")
  use_threads("encrypt")
  data <- as_plaintext(x)
  target <- encryption_target(recipients, passphrase, given(work_factor),
                              armored_length = if (armor) length(data))
  out <- encrypt_bytes(data, target, armor)
  if (!armor) {
    return(out)
  }
  # The armored text is ASCII; drop its final newline (substr is far
  # cheaper than a regular expression on a long string).
  text <- rawToChar(out)
  substr(text, 1L, nchar(text, type = "bytes") - 1L)
}

#' @rdname tw_encrypt
#' @export
tw_decrypt <- function(x, identity = NULL, passphrase = NULL, as = c("raw", "text"), ...) {
  check_dots(..., kind = "decrypt")
  as <- check_as(as)
  use_threads("decrypt")
  data <- as_ciphertext(x)
  check_pqc_decrypt(data, sys.call())
  key <- decryption_key(identity, passphrase)
  out <- decrypt_bytes(data, key)
  if (as == "text") as_text(out) else out
}

# "raw" or "text", or a unique abbreviation of either, as match.arg()
# takes them; the default is "raw".
check_as <- function(as, call = sys.call(sys.parent())) {
  if (identical(as, c("raw", "text"))) {
    return("raw")
  }
  choice <- if (is.character(as) && length(as) == 1 && !is.na(as) && nzchar(as)) {
    pmatch(as, c("raw", "text"))
  } else {
    NA
  }
  if (is.na(choice)) {
    abort("decrypt", "as must be \"raw\" or \"text\"", call)
  }
  c("raw", "text")[[choice]]
}

# Raw plaintext from a raw vector or a single string (its bytes as given,
# see text_bytes()).
as_plaintext <- function(x, call = sys.call(sys.parent())) {
  if (is.raw(x)) {
    return(x)
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    return(charToRaw(text_bytes(x)))
  }
  abort("encrypt", "x must be a raw vector or a single string", call)
}

# Raw ciphertext from a raw vector, armored text, or the path of a file
# (a single string that cannot be armored text: no line break, no begin
# line), read whole. Lines are joined with "\n" and the final newline,
# which the armor format requires after the end line, is added when
# missing.
as_ciphertext <- function(x, call = sys.call(sys.parent())) {
  if (is.raw(x)) {
    return(x)
  }
  if (is_path_string(x)) {
    path <- native_path(x)
    info <- file.info(path, extra_cols = FALSE)
    if (is.na(info$size)) {
      # Not echoed: it may be a passphrase or a key given in the wrong place.
      abort("decrypt", "x is neither armored text nor the path of an existing file", call)
    }
    if (isTRUE(info$isdir)) {
      abort("io", path_message("Is a directory", path), call)
    }
    # Read by its size: a FIFO or a device (size 0) is never opened, and
    # gives no age file.
    return(if (info$size > 0) readBin(path, "raw", info$size) else raw())
  }
  if (is.character(x) && length(x) >= 1 && !anyNA(x)) {
    # Armor is ASCII: joining needs no translation of any kind.
    text <- if (length(x) == 1L) x else paste(x, collapse = "\n")
    if (!endsWith(text, "\n")) text <- paste0(text, "\n")
    return(charToRaw(text))
  }
  abort("decrypt", "x must be a raw vector or armored text", call)
}

as_text <- function(bytes, call = sys.call(sys.parent())) {
  if (length(bytes) > .Machine$integer.max) {
    abort("decrypt", "the plaintext is too long for an R string; use as = \"raw\"", call)
  }
  if (any(bytes == as.raw(0))) {
    abort("decrypt", "the plaintext contains a NUL byte; use as = \"raw\"", call)
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  if (!validUTF8(text)) {
    abort("decrypt", "the plaintext is not valid UTF-8; use as = \"raw\"", call)
  }
  text
}

# Checks the encryption arguments (all before a passphrase is asked for)
# and returns list(recipients) or list(passphrase, work_factor); work_factor
# is NULL when the caller did not give one (see given()). With
# armored_length, the plaintext's length, an armored result that would not
# fit in an R string is refused as well.
encryption_target <- function(recipients, passphrase, work_factor, call = sys.call(sys.parent()),
                              armored_length = NULL) {
  if (is.null(recipients) == is.null(passphrase)) {
    abort("encrypt", "supply exactly one of recipients and passphrase", call)
  }
  if (!is.null(recipients)) {
    if (!is.null(work_factor)) {
      abort("encrypt", "work_factor applies to a passphrase only, not to recipients", call)
    }
    recipients <- as_recipients(recipients, call)
    check_armored_length(armored_length, header_length(recipients), call)
    return(list(recipients = recipients))
  }
  work_factor <- check_work_factor(work_factor %||% 18L, call)
  check_armored_length(armored_length, header_length(0, work_factor), call)
  list(passphrase = get_passphrase(passphrase, "encrypt", confirm = TRUE, call = call),
       work_factor = work_factor)
}

# The length of an age header: version line, stanzas ("-> X25519" lines of
# 54 bytes and bodies of 44; hybrid "-> mlkem768x25519" lines of 1513 and
# bodies of 44; for scrypt 10 + 22 + 1 + digits + 1 and 44), "---" and the
# MAC line. Recipient strings longer than an X25519 one are hybrid.
header_length <- function(recipients, work_factor = NULL) {
  stanzas <- if (is.null(work_factor)) {
    sum(ifelse(nchar(recipients) > 62, 1557, 98))
  } else {
    78 + nchar(work_factor)
  }
  70 + stanzas
}

# An armored file is returned as one string without its final newline; R
# strings hold at most 2^31 - 1 bytes.
check_armored_length <- function(n, header, call) {
  if (is.null(n)) {
    return(invisible())
  }
  chunks <- max(1, ceiling(n / 65536))
  binary <- header + 16 + n + 16 * chunks
  chars <- 4 * ceiling(binary / 3)
  armored <- 35 + chars + ceiling(chars / 64) + 33
  if (armored - 1 > .Machine$integer.max) {
    abort("encrypt", "the armored output would be too long for an R string; use armor = FALSE",
          call)
  }
}
# Checks the decryption arguments; returns list(identity) or
# list(passphrase).
decryption_key <- function(identity, passphrase, call = sys.call(sys.parent())) {
  if (is.null(identity) == is.null(passphrase)) {
    abort("decrypt", "supply exactly one of identity and passphrase", call)
  }
  if (!is.null(identity)) {
    return(list(identity = as_identity(identity, call)))
  }
  list(passphrase = get_passphrase(passphrase, "decrypt", call = call))
}


# An optional argument's value when the caller gave it, else NULL (its
# default then applies).
given <- function(arg) {
  if (eval.parent(substitute(missing(arg)))) NULL else arg
}

# The library refuses the same values with the same message; checking here
# first avoids asking for a passphrase in vain.
check_work_factor <- function(work_factor, call = sys.call(sys.parent())) {
  if (length(work_factor) == 1 && is.na(work_factor)) {
    abort("encrypt", "scrypt work factor out of range", call)
  }
  if (!is.numeric(work_factor) || length(work_factor) != 1) {
    abort("encrypt", "work_factor must be a single number", call)
  }
  if (work_factor != trunc(work_factor) ||
      work_factor < 2 || work_factor > 22) {
    abort("encrypt", "scrypt work factor out of range", call)
  }
  as.integer(work_factor)
}

encrypt_bytes <- function(data, target, armor, call = sys.call(sys.parent())) {
  if (!is.null(target$recipients)) {
    unwrap(.Call(age_c_encrypt, data, target$recipients, armor), call)
  } else {
    unwrap(.Call(age_c_encrypt_passphrase, data, target$passphrase, armor,
                 target$work_factor), call)
  }
}

decrypt_bytes <- function(data, key, call = sys.call(sys.parent())) {
  if (!is.null(key$identity)) {
    unwrap(.Call(age_c_decrypt, data, key$identity$handle), call)
  } else {
    unwrap(.Call(age_c_decrypt_passphrase, data, key$passphrase), call)
  }
}
