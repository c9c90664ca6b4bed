# The number of threads the library may use, set before every encryption
# or decryption: the option tarnwell.threads, else the environment variable
# TARNWELL_THREADS, else the library's default (every core the process may
# run on). Checked with the other arguments, before any work.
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
  invisible(unwrap(.Call(age_c_threads, n), call))
}
