# Passphrases: a string, or TRUE to ask for one without echo. Asking is
# possible only in an interactive session; scripts must pass the string.

is_interactive <- function() interactive()

ask_passphrase <- function(prompt) askpass::askpass(prompt)

get_passphrase <- function(passphrase, kind, confirm = FALSE, call = sys.call(sys.parent())) {
  if (isTRUE(passphrase)) {
    if (!is_interactive()) {
      abort(kind, "passphrase = TRUE needs an interactive session; pass the passphrase as a string",
            call)
    }
    entered <- ask_passphrase("Passphrase: ")
    if (is.null(entered)) {
      abort(kind, "no passphrase entered", call)
    }
    if (confirm && !identical(ask_passphrase("Confirm passphrase: "), entered)) {
      abort(kind, "passphrases do not match", call)
    }
    passphrase <- entered
  }
  if (!is.character(passphrase) || length(passphrase) != 1 || is.na(passphrase)) {
    abort(kind, "passphrase must be a single string, or TRUE to ask for it", call)
  }
  if (confirm && !nzchar(passphrase)) {
    abort(kind, "passphrase must not be empty", call)
  }
  # The passphrase is used as the bytes it has, whatever the session's
  # locale: translating would encrypt to a passphrase nobody typed.
  text_bytes(passphrase)
}
