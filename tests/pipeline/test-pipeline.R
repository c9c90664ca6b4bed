# Pipelines with encrypted storage (tw_tar_format()), run by targets with
# two local crew workers: every stored target is an age file, the workers
# write with the recipients and read with a key file named by path or by
# the environment, and the session reads with a key file named by option.
# Run by `make pipeline`, with targets and crew in a library of their own.
library(testthat)
library(tarnwell)

# A project directory with _targets.R: the storage format given by
# `format` (code), two local crew workers, and a graph with six branches
# that take a second each, so that both workers get some even when the
# second starts a few seconds after the first.
local_project <- function(format, env = parent.frame()) {
  dir <- tempfile("pipeline")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = env)
  writeLines(c(
    "library(targets)",
    sprintf("tar_option_set(format = %s,", format),
    "  controller = crew::crew_controller_local(workers = 2, seconds_idle = 30))",
    "list(",
    "  tar_target(data, data.frame(x = 1:1000, y = sqrt(1:1000))),",
    "  tar_target(part, 1:6),",
    "  tar_target(branch, {",
    "    Sys.sleep(1)",
    "    data.frame(pid = Sys.getpid(), value = sum(data$x) * part)",
    "  }, pattern = map(part)),",
    "  tar_target(total, sum(branch$value) + nrow(data))",
    ")"), file.path(dir, "_targets.R"))
  dir
}

# The first bytes of every stored target.
stored_heads <- function(dir) {
  files <- list.files(file.path(dir, "_targets", "objects"), full.names = TRUE)
  vapply(files, function(f) rawToChar(readBin(f, "raw", 21)), "", USE.NAMES = FALSE)
}

expected_total <- sum(sum(1:1000) * 1:6) + 1000L

test_that("targets are stored encrypted and read back by workers and the session", {
  id <- tw_keygen()
  key <- tempfile("key")
  tw_write_identity(id, key)
  withr::defer(unlink(key))
  # The key file named by path in the format itself.
  format <- sprintf("tarnwell::tw_tar_format(recipients = %s, identity = %s)",
                    deparse(tw_recipients(id)), deparse(key))
  dir <- local_project(format)
  withr::local_dir(dir)
  targets::tar_make(reporter = "silent")
  heads <- stored_heads(dir)
  expect_length(heads, 9)  # data, part, six branches, total
  expect_true(all(heads == "age-encryption.org/v1"))
  expect_identical(targets::tar_read(total), expected_total)
  pids <- unique(targets::tar_read(branch)$pid)
  # Both workers built branches, and neither is this session.
  expect_length(pids, 2)
  expect_false(Sys.getpid() %in% pids)
  # Each file is what saveRDS() writes, encrypted: any age tool reads it.
  data <- file.path(dir, "_targets", "objects", "data")
  expect_identical(tw_read_rds(data, identity = key), data.frame(x = 1:1000, y = sqrt(1:1000)))
  # The metadata holds the recipient and the key file's path, no secret.
  meta <- unlist(lapply(list.files(file.path(dir, "_targets"), recursive = TRUE,
                                   full.names = TRUE), readLines, warn = FALSE))
  expect_false(any(grepl("AGE-SECRET-KEY", meta, ignore.case = TRUE)))
  # Nothing to redo on a second run: the stored files keep their hashes.
  targets::tar_make(reporter = "silent")
  expect_identical(targets::tar_outdated(reporter = "silent"), character())
})

test_that("without a path in the format, the environment names the key for workers", {
  id <- tw_keygen()
  key <- tempfile("key")
  tw_write_identity(id, key)
  withr::defer(unlink(key))
  dir <- local_project(sprintf("tarnwell::tw_tar_format(recipients = %s)",
                               deparse(tw_recipients(id))))
  withr::local_dir(dir)
  # The workers read the targets they depend on with the environment's key.
  withr::with_envvar(c(TARNWELL_IDENTITY = key), targets::tar_make(reporter = "silent"))
  expect_true(all(stored_heads(dir) == "age-encryption.org/v1"))
  expect_error(targets::tar_read(total), "no key file to read encrypted targets")
  # This session names it by option.
  withr::with_options(list(tarnwell.identity = key),
                      expect_identical(targets::tar_read(total), expected_total))
  # A key that does not match: the error of tw_read_rds().
  other <- tempfile("other")
  tw_write_identity(tw_keygen(), other)
  withr::defer(unlink(other))
  withr::with_options(list(tarnwell.identity = other),
                      expect_error(targets::tar_read(total), "no identity matched"))
})

test_that("secret keys are refused as the format's identity", {
  id <- tw_keygen()
  expect_error(tw_tar_format(recipients = id, identity = id), class = "tarnwell_error_identity")
  secret <- tempfile()
  tw_write_identity(id, secret)
  text <- grep("^AGE-SECRET-KEY-", readLines(secret), value = TRUE)
  unlink(secret)
  expect_error(tw_tar_format(recipients = id, identity = text), class = "tarnwell_error_identity")
})
