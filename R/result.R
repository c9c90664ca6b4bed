# Every native routine returns a pair list(kind, value): kind "" on success,
# otherwise a failure kind and a message. unwrap() turns a failure into a
# classed R condition; abort() raises the same kind of condition for
# arguments refused before they reach the library.
#
# A condition carries the call of the exported function with its name only
# (`tw_decrypt()`): the call as written may hold a passphrase, an identity
# string or plaintext, and conditions end up in consoles and logs.

tarnwell_error <- function(kind, message, call = NULL) {
  structure(
    class = c(paste0("tarnwell_error_", kind), "tarnwell_error", "error", "condition"),
    list(message = message, call = bare_call(call), kind = kind)
  )
}

# The call reduced to its function: a name, or pkg::name; NULL otherwise
# (a function called through do.call() or as an expression).
bare_call <- function(call) {
  if (!is.call(call)) {
    return(NULL)
  }
  fn <- call[[1]]
  named <- is.name(fn) ||
    (is.call(fn) && length(fn) == 3 && as.character(fn[[1]]) %in% c("::", ":::") &&
       is.name(fn[[2]]) && is.name(fn[[3]]))
  if (named) as.call(list(fn)) else NULL
}

# Library messages that name the library's own functions, in R terms.
r_terms <- list(
  "file is passphrase-encrypted; use the *_passphrase functions" =
    "the file is encrypted to a passphrase: use passphrase = instead of identity =",
  "no scrypt recipient found (file is not passphrase-encrypted)" =
    paste("the file is encrypted to recipients, not to a passphrase:",
          "use identity = instead of passphrase =")
)

# Decryption failures in the reader's terms: what happened to the file,
# rather than which step of the format failed (patterns, then
# replacements).
decrypt_terms <- c(
  "^error parsing header: invalid version line$" =
    "not an age file: it does not start with the age version line",
  "^failed to decrypt: failed to decrypt and authenticate payload$" =
    "the file was changed or truncated after it was written: its payload does not authenticate",
  "^(failed to decrypt|error parsing header): (format error: .*|payload is too long.*|payload nonce is too short)$" =
    "the file was changed or truncated after it was written: \\2"
)

unwrap <- function(pair, call = sys.call(sys.parent())) {
  kind <- pair[[1]]
  if (identical(kind, "")) {
    return(pair[[2]])
  }
  if (identical(kind, "interrupt")) {
    raise_interrupt()
  }
  message <- pair[[2]]
  if (message %in% names(r_terms)) message <- r_terms[[message]]
  if (identical(kind, "decrypt")) {
    for (pattern in names(decrypt_terms)) {
      message <- sub(pattern, decrypt_terms[[pattern]], message)
    }
  }
  stop(tarnwell_error(kind, message, call))
}

abort <- function(kind, message, call = sys.call(sys.parent())) {
  stop(tarnwell_error(kind, message, call))
}

# Refuses arguments that match no parameter. R's own error would print the
# whole call and the value (a mistyped `pasphrase = "..."`); this one names
# the argument only.
check_dots <- function(..., kind, call = sys.call(sys.parent())) {
  if (...length() == 0) {
    return(invisible())
  }
  given <- ...names()
  given <- given[!is.na(given) & nzchar(given)]
  abort(kind, if (length(given) > 0) {
    sprintf("unknown argument%s: %s", if (length(given) > 1) "s" else "",
            paste(given, collapse = ", "))
  } else {
    sprintf("%d argument%s too many", ...length(), if (...length() > 1) "s" else "")
  }, call)
}

# A single TRUE or FALSE (NA counts as FALSE).
check_flag <- function(x, what, kind, call = sys.call(sys.parent())) {
  if (!is.logical(x) || length(x) != 1) {
    abort(kind, sprintf("%s must be TRUE or FALSE", what), call)
  }
  isTRUE(x)
}

# Text as the library takes it: the string's bytes exactly as they are,
# whatever the session's locale, except that a string declared latin1 is
# converted to UTF-8. (Translating from the native encoding would rewrite
# "caf\u00e9" as "caf<c3><a9>" in a C locale, and with it a passphrase.)
text_bytes <- function(x) {
  latin1 <- !is.na(x) & Encoding(x) == "latin1"
  x[latin1] <- iconv(x[latin1], "latin1", "UTF-8")
  x
}

# A user interrupt (Ctrl-C) that the library took while it worked: the
# library noticed it between stretches of work, stopped, and released and
# wiped what it held (an output file is discarded, an existing target left
# as it was). It is raised again here as R raises one: the condition
# c("interrupt", "condition") goes to the handlers established for it
# (tryCatch(interrupt = ), withCallingHandlers()), then the option
# "interrupt" runs, and evaluation returns to the top level, as after
# Ctrl-C (a script run by Rscript halts). The library took the interrupt
# before R printed anything, cleared its progress bar from the screen or
# else printed R's newline.
raise_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
  handler <- getOption("interrupt")
  if (!is.null(handler)) eval(as.call(list(handler)), globalenv())
  invokeRestart("abort")
}
