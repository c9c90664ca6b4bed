# Every native routine returns a pair list(kind, value): kind "" on success,
# otherwise a failure kind and a message. unwrap() turns a failure into a
# classed R condition; abort() raises the same kind of condition for
# arguments refused before they reach the library.

tarnwell_error <- function(kind, message, call = NULL) {
  structure(
    class = c(paste0("tarnwell_error_", kind), "tarnwell_error", "error", "condition"),
    list(message = message, call = call, kind = kind)
  )
}

unwrap <- function(pair, call = sys.call(-1)) {
  kind <- pair[[1]]
  if (identical(kind, "")) {
    return(pair[[2]])
  }
  stop(tarnwell_error(kind, pair[[2]], call))
}

abort <- function(kind, message, call = sys.call(-1)) {
  stop(tarnwell_error(kind, message, call))
}
