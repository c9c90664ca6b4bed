# The number of threads the library may use, set before every encryption
# or decryption: the option tarnwell.threads, else the environment variable
# TARNWELL_THREADS, else the library's default (every core the process may
# run on). Checked with the other arguments, before any work; sets the
# progress bars of the call as well (use_progress()).
use_threads <- function(kind, call = sys.call(sys.parent())) {
  n <- getOption("tarnwell.threads")
  what <- "the option tarnwell.threads"
  if (is.null(n)) {
    n <- Sys.getenv("TARNWELL_THREADS")
    what <- "the environment variable TARNWELL_THREADS"
    n <- if (nzchar(n)) suppressWarnings(as.numeric(n)) else NA_integer_
    if (is.na(n) && !identical(n, NA_integer_)) n <- -1
  }
  ok <- is.numeric(n) && length(n) == 1 &&
    (identical(n, NA_integer_) || (!is.na(n) && n >= 1 && n == trunc(n)))
  if (!ok) {
    abort(kind, sprintf("%s must be a whole number of at least 1", what), call)
  }
  n <- unwrap(.Call(age_c_threads, n), call)
  use_progress(kind, call)
  invisible(n)
}

# Whether the library draws progress bars (cli) in the call that follows:
# only in an interactive session, and unless the option tarnwell.progress
# is FALSE. cli is loaded only when a bar may be drawn.
use_progress <- function(kind, call = sys.call(sys.parent())) {
  wanted <- getOption("tarnwell.progress", TRUE)
  if (!is.logical(wanted) || length(wanted) != 1 || is.na(wanted)) {
    abort(kind, "the option tarnwell.progress must be TRUE or FALSE", call)
  }
  show <- wanted && is_interactive() && requireNamespace("cli", quietly = TRUE)
  invisible(unwrap(.Call(age_c_progress, show), call))
}
