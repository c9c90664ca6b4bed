# Tests that are slow under an instrumented run (valgrind: scrypt at the
# default work factor fills 256 MiB) call this first. They run unless the
# environment sets TARNWELL_SLOW_TESTS=false.
skip_if_slow_off <- function() {
  if (identical(tolower(Sys.getenv("TARNWELL_SLOW_TESTS")), "false"))
    testthat::skip("slow test (TARNWELL_SLOW_TESTS=false)")
}
