# Runs the testthat suite against the installed package (the library
# R_LIBS names first) and ends with one line of counts, prefixed with the
# label given; exits non-zero when a test failed or stopped with an error.
# Usage: Rscript tools/r-test-counts.R <label>
label <- commandArgs(trailingOnly = TRUE)[1]
r <- as.data.frame(testthat::test_dir("tests/testthat", package = "tarnwell",
                                      load_package = "installed", reporter = "summary",
                                      stop_on_failure = FALSE))
bad <- sum(r$failed > 0 | r$error)
cat(sprintf("%s: %d tests passed (%d expectations), %d skipped, %d failed\n", label,
            sum(r$failed == 0 & !r$error & !r$skipped), sum(r$passed), sum(r$skipped), bad))
quit(status = as.integer(bad > 0))
