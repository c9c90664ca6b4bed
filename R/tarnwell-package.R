#' tarnwell: encryption in the age file format
#'
#' Encrypts and decrypts data in the age v1 file format to X25519 public
#' keys or to a passphrase.
#'
#' @section Options:
#' * `tarnwell.threads`: the number of threads that seal and open large
#'   payloads (the environment variable `TARNWELL_THREADS` when the option
#'   is unset); by default every core the process may run on. See
#'   [tw_encrypt()], section Threads.
#' * `tarnwell.progress`: `TRUE` (the default) or `FALSE`. Whether steps
#'   that last longer than about two seconds (large payloads, scrypt at
#'   high work factors) show a progress bar (package cli) in an interactive
#'   session; non-interactive sessions never show one. Interrupting
#'   (Ctrl-C) stops any step quickly, whatever the option: see
#'   [tw_encrypt()], section Interrupts and progress.
#'
#' @keywords internal
#' @useDynLib tarnwell, .registration = TRUE
"_PACKAGE"
