# The README's usage block, taken from README.md as it stands (so that the
# two cannot drift), runs as pasted, top to bottom, in an empty directory.

readme_usage <- function() {
  readme <- c(testthat::test_path("..", "..", "README.md"), "README.md")
  readme <- readme[file.exists(readme)][1]
  if (is.na(readme)) {
    testthat::skip("README.md is not in the package as built")
  }
  lines <- readLines(readme)
  start <- grep("^```r$", lines)
  start <- start[start > grep("^## Usage$", lines)[1]][1]
  end <- which(lines == "```" & seq_along(lines) > start)[1]
  lines[(start + 1):(end - 1)]
}

test_that("the README's usage block runs as pasted in an empty directory", {
  skip_if_slow_off()
  code <- readme_usage()
  expect_true(length(code) > 20 && code[1] == "library(tarnwell)")
  dir <- local_dir()
  script <- file.path(tempdir(), "readme-usage.R")
  writeLines(code, script)
  on.exit(unlink(script), add = TRUE)
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
  out <- suppressWarnings(system2(
    "sh", c("-c", shQuote(sprintf("cd %s && %s %s 2>&1", shQuote(dir),
                                  shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)))),
    stdout = TRUE, env = env))
  expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
  # It ran to its last line, and its files are there.
  expect_true(all(c("data.csv.age", "copy.csv", "key.age", "team.txt", "big.age") %in%
                    dir_names(dir)))
  expect_identical(readLines(file.path(dir, "copy.csv")), readLines(file.path(dir, "data.csv")))
})
