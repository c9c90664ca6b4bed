# The number of threads: the option tarnwell.threads, else the environment
# variable TARNWELL_THREADS, else every core the process may run on; and
# outputs that any number of threads can read.

# Sets the option and the environment variable (NULL: unset) for the
# calling test.
local_threads <- function(option, env, frame = parent.frame()) {
  old_option <- options(tarnwell.threads = option)
  old_env <- Sys.getenv("TARNWELL_THREADS", unset = NA)
  if (is.null(env)) Sys.unsetenv("TARNWELL_THREADS") else Sys.setenv(TARNWELL_THREADS = env)
  do.call(on.exit, list(substitute({
    options(o)
    if (is.na(e)) Sys.unsetenv("TARNWELL_THREADS") else Sys.setenv(TARNWELL_THREADS = e)
  }, list(o = old_option, e = old_env)), add = TRUE, after = FALSE), envir = frame)
}

threads_in_effect <- function() routine("use_threads")("encrypt")

test_that("the option comes first, then the environment variable, then the cores", {
  cores <- as.integer(system2("nproc", stdout = TRUE))
  cases <- list(
    list(NULL, NULL, cores),
    list(NULL, "3", 3L),
    list(2, "3", 2L),
    list(5L, NULL, 5L),
    list(1000, NULL, 64L),
    list(NA_integer_, "3", cores)
  )
  for (case in cases) {
    local_threads(case[[1]], case[[2]])
    expect_identical(threads_in_effect(), case[[3]],
                     label = paste("option", deparse(case[[1]]), "environment", deparse(case[[2]])))
  }
})

test_that("a thread count that is not a whole number from 1 is refused before any work", {
  id <- tw_keygen()
  for (bad in list(0, 1.5, -2, "2", c(1, 2), NA, TRUE)) {
    local_threads(bad, NULL)
    expect_tw_error(tw_encrypt("x", id), "encrypt",
                    "the option tarnwell.threads must be a whole number of at least 1")
  }
  for (bad in c("0", "two", "1.5", " ")) {
    local_threads(NULL, bad)
    expect_tw_error(tw_decrypt(raw(1), id), "decrypt",
                    paste("the environment variable TARNWELL_THREADS must be",
                          "a whole number of at least 1"))
  }
})

test_that("what one thread writes, two read, and the other way round", {
  id <- tw_keygen()
  dir <- local_dir()
  # Several batches of 2 MiB, and a last chunk that is not full.
  data <- as.raw(sample.int(256, 5e6 + 7, replace = TRUE) - 1)
  plain <- file.path(dir, "plain")
  writeBin(data, plain)
  for (writers in 1:2) {
    readers <- 3 - writers
    local_threads(writers, NULL)
    sealed <- tw_encrypt(data, id)
    armored <- tw_encrypt(data, id, armor = TRUE)
    tw_encrypt_file(plain, file.path(dir, "sealed"), recipients = id, overwrite = TRUE)
    local_threads(readers, NULL)
    expect_identical(tw_decrypt(sealed, id), data)
    expect_identical(tw_decrypt(armored, id), data)
    tw_decrypt_file(file.path(dir, "sealed"), file.path(dir, "back"), identity = id,
                    overwrite = TRUE)
    expect_identical(readBin(file.path(dir, "back"), "raw", length(data) + 1), data)
  }
})

test_that("the worker threads wait between calls and are joined when the namespace goes", {
  skip_if_not(dir.exists("/proc/self/task"), "threads counted through /proc")
  out <- run_r(c(
    "tasks <- function() length(list.files('/proc/self/task'))",
    "options(tarnwell.threads = 3)",
    "before <- tasks()",
    "x <- as.raw(rep(1:255, 2^15))  # four batches",
    "id <- tw_keygen()",
    "for (i in 1:2) stopifnot(identical(tw_decrypt(tw_encrypt(x, id), id), x))",
    "during <- tasks()",
    "unloadNamespace('tarnwell')",
    "for (i in 1:100) if (tasks() > before) Sys.sleep(0.02)",
    "cat(during - before, tasks() - before, '\\n')"
  ))
  expect_identical(trimws(out), "2 0")
})
