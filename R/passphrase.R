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

# The passphrase of an encrypted key file met without one (path: the file,
# or "" when its name must not be shown). Asked without echo in an
# interactive session; elsewhere an error that says what to do.
ask_keyfile_passphrase <- function(path, call = sys.call(sys.parent())) {
  where <- if (nzchar(path)) sprintf(" '%s'", path) else ""
  if (!is_interactive()) {
    abort("identity", sprintf(paste(
      "key file%s is passphrase-encrypted: give its passphrase to tw_identity(x, passphrase = ),",
      "or load it in an interactive session"), where), call)
  }
  entered <- ask_passphrase(sprintf("Passphrase for key file%s: ", where))
  if (is.null(entered)) {
    abort("identity", "no passphrase entered", call)
  }
  get_passphrase(entered, "identity", call = call)
}
