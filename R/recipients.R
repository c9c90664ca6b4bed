#' Read a recipients file
#'
#' Reads a recipients file as `age -R` takes it: one recipient string per
#' line ("age1..." for X25519, "age1pq1..." for hybrid post-quantum keys),
#' with spaces, tabs and carriage returns around it; blank lines and lines
#' that start with `#` are ignored. Every recipient is checked: a line that
#' is not a valid recipient string is an error that names its line number
#' (SSH keys and age plugin recipients, which `age -R` may take, are not
#' supported and are named as such). A key file is refused: its recipients
#' come from [tw_recipients()]. `path` may be a pipe or FIFO (see
#' [tw_encrypt_file()], section Files).
#'
#' Wherever recipients are taken ([tw_encrypt()], [tw_encrypt_file()],
#' [tw_save_rds()]), a string is told apart by its start: one that starts
#' with `"age1"` (in any case) is a recipient string, one that starts with
#' `"AGE-SECRET-KEY-"` (upper or lower case) an identity string, which
#' stands for its recipient, and anything else the path of a recipients
#' file or of a key file, whose identities' recipients are used (a
#' passphrase-protected key file asks for its passphrase, see
#' [tw_identity()]). Name a file whose name starts with `"age1"` with a
#' directory, as in `"./age1.txt"`.
#'
#' @param path Path of the recipients file.
#' @inheritParams tw_encrypt
#' @return A character vector of recipient strings, in the file's order.
#' @export
#' @examples
#' team <- tempfile()
#' writeLines(c("# the team", tw_recipients(tw_keygen()), "", tw_recipients(tw_keygen())), team)
#' tw_read_recipients(team)
#' secret <- tw_encrypt("for the team", team)
#' unlink(team)
tw_read_recipients <- function(path, ...) {
  check_dots(..., kind = "recipient")
  file <- check_path(path, "path")
  pair <- .Call(age_c_recipients_read, file)
  if (identical(pair[[1]], "keyfile")) {
    abort("recipient", path_message(
      "a key file, not a recipients file (tw_recipients() gives its recipients)", file))
  }
  unwrap(pair)
}

# Recipient strings from what a recipients argument holds (see
# tw_read_recipients()), in order. NA and other strings the library will
# refuse are passed on for it to refuse.
as_recipients <- function(x, call = sys.call(sys.parent())) {
  if (inherits(x, "tarnwell_identity")) {
    return(tw_recipients(x))
  }
  if (is.character(x)) {
    x <- unname(x)
    direct <- is.na(x) | startsWith(tolower(x), "age1")
    if (all(direct)) {
      return(x)
    }
    return(unlist(lapply(seq_along(x), function(i) {
      if (direct[i]) x[i] else recipients_of(x[i], call)
    }), use.names = FALSE))
  }
  if (is.list(x)) {
    return(unlist(lapply(x, as_recipients, call = call), use.names = FALSE) %||% character())
  }
  abort("recipient", "recipients must be recipient strings, identities or file paths", call)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The recipients of one identity string, recipients file or key file.
recipients_of <- function(x, call) {
  if (is_identity_string(x)) {
    return(recipients_or_fail(parse_identity(x, call = call), call))
  }
  if (!nzchar(x)) {
    abort("recipient", "invalid recipient string", call)
  }
  file <- native_path(x)
  pair <- .Call(age_c_recipients_read, file)
  if (identical(pair[[1]], "keyfile")) {
    return(recipients_or_fail(parse_identity(file, call = call), call))
  }
  unwrap(pair, call)
}

recipients_or_fail <- function(identity, call) unwrap(.Call(age_c_identity_pubkeys, identity$handle), call)
