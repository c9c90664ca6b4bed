#' tarnwell: encryption in the age file format
#'
#' Encrypts and decrypts data in the age v1 file format to X25519 public
#' keys or to a passphrase.
#'
#' @keywords internal
#' @useDynLib tarnwell, .registration = TRUE
"_PACKAGE"
