#' Inspect an age file without a key
#'
#' Reads what an age file shows to anybody: whether it is armored, the
#' stanzas of its header (one per recipient, or one scrypt stanza for a
#' passphrase) and its sizes. No key or passphrase is needed and none is
#' tried; the header's MAC, which needs the file key, is not checked, so a
#' header that parses here may still have been tampered with.
#'
#' Sizes are those of the binary file (for armored input, of the decoded
#' file): `header_size` counts the header from the version line through the
#' MAC line, `payload_size` everything after it (the 16-byte nonce and the
#' encrypted chunks of 64 KiB), so that the two add up to the file's size.
#' `plaintext_size` is the plaintext such a payload holds: 16 bytes less
#' for the nonce and 16 less per chunk. It is exact for an intact file; a
#' file cut short within its last chunk gives the size of what is left, and
#' a payload whose length is no valid sequence of chunks gives `NA`. Only
#' the header is read, and then the file's size taken from the file system;
#' an armored file, and a pipe or FIFO (see [tw_encrypt_file()], section
#' Files), is read to its end to count the bytes.
#'
#' @param x The path of an age file (a single string), a raw vector holding
#'   one, or armored text: a string that starts with the armor's begin line
#'   or holds a line break, or a character vector of lines as returned by
#'   [readLines()].
#' @inheritParams tw_encrypt
#' @return A list of class `tarnwell_inspection` with elements `armored`
#'   (logical), `stanzas` (a data frame with one row per stanza and the
#'   columns `type`, such as `"X25519"`, `"scrypt"` or `"mlkem768x25519"`,
#'   and `work_factor`, the scrypt work factor or `NA`), `post_quantum`
#'   (`TRUE` when every stanza is a hybrid post-quantum one), `header_size`,
#'   `payload_size` and `plaintext_size` (bytes, as numbers), `pqc_policy`
#'   (the post-quantum policy in effect, see [tw_encrypt()]) and
#'   `pqc_passes` (whether decrypting the file passes it: under `"YES"`,
#'   only files without X25519 or SSH stanzas do). Printing shows the
#'   verdict when the policy is `"YES"`.
#' @section Errors: A file whose header does not parse raises a condition
#'   of kind `"format"` (class `tarnwell_error_format`) whose message says
#'   where: the element (version line, stanza number, MAC line), its line
#'   and its byte offset in the header, for example `"damaged header:
#'   stanza 2 (line 4, byte 120): invalid X25519 share"`. Malformed armor
#'   is reported as `"armor format error"`, without a place. A file that
#'   cannot be read raises kind `"io"`.
#' @export
#' @examples
#' id <- tw_keygen()
#' sealed <- tw_encrypt(raw(100000), id)
#' info <- tw_inspect(sealed)
#' info
#' info$stanzas
#'
#' armored <- tw_encrypt("hello", passphrase = "pw", work_factor = 10, armor = TRUE)
#' tw_inspect(armored)$plaintext_size
tw_inspect <- function(x, ...) {
  check_dots(..., kind = "format")
  found <- unwrap(.Call(age_c_inspect, inspection_input(x)))
  types <- found[[2]]
  policy <- pqc_policy("format")
  verdict <- pqc_decrypt_verdict(types, policy)
  structure(list(
    armored = found[[1]],
    stanzas = data.frame(type = types, work_factor = found[[3]], stringsAsFactors = FALSE),
    post_quantum = length(types) > 0 && all(types == "mlkem768x25519"),
    header_size = found[[4]],
    payload_size = found[[5]],
    plaintext_size = found[[6]],
    pqc_policy = policy$value,
    pqc_passes = isTRUE(verdict)
  ), class = "tarnwell_inspection")
}

# A raw vector as it is; armored text joined into raw bytes; a single
# string that cannot be armored text is a path.
inspection_input <- function(x, call = sys.call(sys.parent())) {
  if (is.raw(x)) {
    return(x)
  }
  if (is_path_string(x)) {
    return(native_path(x))
  }
  if (is.character(x) && length(x) >= 1 && !anyNA(x) && (length(x) > 1 || nzchar(x))) {
    return(as_ciphertext(x, call))
  }
  abort("format", "x must be a file path, a raw vector or armored text", call)
}

# A single non-empty string that cannot be armored text (no line break, and
# not the armor's begin line): the path of a file.
is_path_string <- function(x) {
  is.character(x) && length(x) == 1 && !is.na(x) && nzchar(x) &&
    !grepl("\n", x, fixed = TRUE) && !startsWith(trimws(x), "-----BEGIN AGE ENCRYPTED FILE-----")
}

#' @export
format.tarnwell_inspection <- function(x, ...) {
  bytes <- function(n) {
    paste(format(n, big.mark = ",", scientific = FALSE), if (n == 1) "byte" else "bytes")
  }
  types <- x$stanzas$type
  counts <- table(factor(types, levels = unique(types)))
  shown <- vapply(names(counts), function(t) {
    n <- counts[[t]]
    label <- if (n > 1) paste(n, t) else t
    if (t == "scrypt") {
      factors <- unique(x$stanzas$work_factor[types == t])
      label <- paste0(label, " (work factor ", paste(factors, collapse = ", "), ")")
    }
    label
  }, "")
  stanzas <- if (length(types) == 0) "none" else paste(shown, collapse = ", ")
  if (isTRUE(x$post_quantum)) stanzas <- paste(stanzas, "(post-quantum)")
  c(sprintf("<tarnwell_inspection: %s age file>", if (isTRUE(x$armored)) "armored" else "binary"),
    paste0("  stanzas:   ", stanzas),
    paste0("  header:    ", bytes(x$header_size)),
    paste0("  payload:   ", bytes(x$payload_size)),
    paste0("  plaintext: ", if (is.na(x$plaintext_size)) {
      "unknown (the payload is no valid sequence of chunks)"
    } else {
      bytes(x$plaintext_size)
    }),
    if (!is.null(x$pqc_policy) && x$pqc_policy == "YES") {
      paste0("  policy:    ", if (isTRUE(x$pqc_passes)) "passes" else "refused by",
             " AGE_PQC_REQUIRED=YES")
    })
}

#' @export
print.tarnwell_inspection <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}
