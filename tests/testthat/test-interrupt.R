# Interrupts and progress bars, in child R processes. A child runs one long
# call and is sent SIGINT, as Ctrl-C sends it, once the call is under way:
# it must stop within a second, with R's interrupt (not an error), leave its
# output directory as it was (the old target, byte for byte, and no
# temporary file), and halt as an interrupted script does. Children run
# with cli's show_after delay at 0, so that a progress bar, if one were
# drawn, would show in their output.

rscript <- function() file.path(R.home("bin"), "Rscript")

wait_until <- function(done, timeout) {
  end <- Sys.time() + timeout
  while (!done()) {
    if (Sys.time() > end) {
      return(FALSE)
    }
    Sys.sleep(0.01)
  }
  TRUE
}

# Runs code (lines of R) in a child Rscript with this package, after
# prelude; a file marks the start of code. With delay, the child is sent
# SIGINT delay seconds after that. Returns the child's outcome ("interrupt"
# when a calling handler saw R's interrupt condition, "finished" when code
# returned), the seconds from the signal to that handler and to the
# child's exit, the exit status and the output (stdout and stderr, blank
# lines dropped).
run_child <- function(code, dir, delay = NULL, prelude = NULL) {
  files <- file.path(dir, c("child.R", "pid", "started", "outcome", "when", "status", "log"))
  names(files) <- c("script", "pid", "started", "outcome", "when", "status", "log")
  unlink(files)
  q <- function(x) deparse1(x)
  writeLines(c(
    sprintf(".libPaths(%s)", q(.libPaths())),
    "suppressPackageStartupMessages(library(tarnwell))",
    "options(cli.progress_show_after = 0)",
    prelude,
    sprintf("writeLines(as.character(Sys.getpid()), %s)", q(files[["pid"]])),
    sprintf("invisible(file.create(%s))", q(files[["started"]])),
    "withCallingHandlers({",
    code,
    "}, interrupt = function(e) {",
    sprintf("  writeLines(format(as.numeric(Sys.time()), digits = 17), %s)", q(files[["when"]])),
    sprintf("  writeLines('interrupt', %s)", q(files[["outcome"]])),
    "})",
    sprintf("writeLines('finished', %s)", q(files[["outcome"]]))
  ), files[["script"]])
  command <- sprintf("%s --vanilla %s > %s 2>&1; echo $? > %s", shQuote(rscript()),
                     shQuote(files[["script"]]), shQuote(files[["log"]]),
                     shQuote(files[["status"]]))
  system2("sh", c("-c", shQuote(command)), wait = FALSE)
  ended <- function() {
    file.exists(files[["status"]]) && length(readLines(files[["status"]], warn = FALSE)) > 0
  }
  expect_true(wait_until(function() file.exists(files[["started"]]) || ended(), 60))
  signalled <- NA_real_
  if (!is.null(delay)) {
    Sys.sleep(delay)
    pid <- as.integer(readLines(files[["pid"]]))
    signalled <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
  }
  expect_true(wait_until(ended, 120))
  exited <- as.numeric(Sys.time()) - signalled
  outcome <- if (file.exists(files[["outcome"]])) readLines(files[["outcome"]]) else "none"
  when <- if (file.exists(files[["when"]])) as.numeric(readLines(files[["when"]])) else NA
  log <- readLines(files[["log"]], warn = FALSE)
  list(outcome = outcome, latency = when - signalled, exited = exited,
       status = as.integer(readLines(files[["status"]])), output = log[nzchar(log)])
}

# A directory on a tmpfs, so that the large files cost memory, not disk.
shm_dir <- function() {
  dir <- tempfile("tw-intr-", tmpdir = "/dev/shm")
  dir.create(dir)
  dir
}

test_that("SIGINT stops file encryption, decryption and scrypt mid-way, as Ctrl-C does", {
  skip_on_cran()
  skip_if(under_valgrind(), "signals are timed against the child; this process is too slow")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux")
  skip_if_not(dir.exists("/dev/shm") && file.access("/dev/shm", 2) == 0, "needs /dev/shm")
  dir <- shm_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  id <- tw_keygen()
  keyfile <- file.path(dir, "key")
  tw_write_identity(id, keyfile)
  # 1 GiB of zeros, sparse on the tmpfs (reading it allocates nothing):
  # with one thread, about 0.7 s to encrypt into the tmpfs and 2.5 s to
  # decrypt.
  plain <- file.path(dir, "plain")
  con <- file(plain, "wb")
  seek(con, 2^30 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  sealed <- tw_encrypt_file(plain, file.path(dir, "sealed"), recipients = id)
  small <- file.path(dir, "small")
  writeBin(charToRaw("x"), small)

  q <- function(x) deparse1(x)
  cases <- list(
    encrypt = list(sprintf("tw_encrypt_file(%s, target, recipients = %s, overwrite = TRUE)",
                           q(plain), q(tw_recipients(id))), 0.2),
    decrypt = list(sprintf("tw_decrypt_file(%s, target, identity = %s, overwrite = TRUE)",
                           q(sealed), q(keyfile)), 0.3),
    scrypt = list(sprintf(paste("tw_encrypt_file(%s, target, passphrase = 'pw', work_factor = 22,",
                                "overwrite = TRUE)"), q(small)), 1),
    save_rds_scrypt = list(paste("tw_save_rds(1:10, target, passphrase = 'pw', work_factor = 22,",
                                 "overwrite = TRUE)"), 1),
    # One call of the connection's callback for the whole GiB.
    connection_read = list(sprintf("readBin(tw_file(%s, 'rb', identity = %s), 'raw', 2^30)",
                                   q(sealed), q(keyfile)), 0.3),
    # The GiB to write is made before the signal can come, and serialize()
    # hands it to the connection in one call (writeBin() would copy it
    # first, without looking for interrupts).
    connection_write = list(paste("serialize(data, tw_file(target, 'wb', recipients = ",
                                  q(tw_recipients(id)), ", overwrite = TRUE))"), 0.3,
                            "data <- raw(2^30)")
  )
  old <- as.raw(1:100)
  for (case in names(cases)) {
    out <- file.path(dir, paste0("out-", case))
    dir.create(out)
    target <- file.path(out, "target")
    writeBin(old, target)
    r <- run_child(cases[[case]][[1]], dir, delay = cases[[case]][[2]],
                   prelude = c("options(tarnwell.threads = 1)", sprintf("target <- %s", q(target)),
                               cases[[case]][3][[1]]))
    expect_identical(r$outcome, "interrupt", label = case)
    expect_lt(r$latency, 1, label = paste(case, "seconds from SIGINT to R's interrupt"))
    expect_identical(r$status, 1L, label = case)
    # R's halt, and neither an error nor progress output.
    expect_identical(r$output, "Execution halted", label = case)
    expect_identical(readBin(target, "raw", 1000), old, label = case)
    expect_identical(list.files(out, all.files = TRUE, no.. = TRUE), "target", label = case)
  }
})

test_that("progress bars show only in interactive sessions, and the option turns them off", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux")
  dir <- tempfile("tw-progress-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # scrypt at work factor 17 takes longer than the hook's first visit to R.
  run <- "invisible(tw_encrypt('x', passphrase = 'pw', work_factor = 17))"
  interactive <- "assignInNamespace('is_interactive', function() TRUE, 'tarnwell')"
  bar <- "Deriving key from passphrase"
  shown <- run_child(run, dir, prelude = interactive)
  expect_identical(shown$outcome, "finished")
  expect_true(any(grepl(bar, shown$output, fixed = TRUE)))
  for (prelude in list(NULL, c(interactive, "options(tarnwell.progress = FALSE)"))) {
    quiet <- run_child(run, dir, prelude = prelude)
    expect_identical(quiet$outcome, "finished")
    expect_identical(quiet$output, character())
  }
  withr_opt <- options(tarnwell.progress = "yes")
  on.exit(options(withr_opt), add = TRUE)
  expect_error(tw_encrypt("x", tw_keygen()), "tarnwell.progress must be TRUE or FALSE",
               class = "tarnwell_error_encrypt")
})
