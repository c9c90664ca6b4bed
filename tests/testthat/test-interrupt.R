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

# A directory on a tmpfs, so that the large files cost memory, not disk,
# removed when the calling test ends; the test is skipped where signals
# cannot be timed against a child or there is no such tmpfs.
shm_dir <- function(env = parent.frame()) {
  skip_on_cran()
  skip_if(under_valgrind(), "signals are timed against the child; this process is too slow")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs Linux")
  skip_if_not(dir.exists("/dev/shm") && file.access("/dev/shm", 2) == 0, "needs /dev/shm")
  dir <- tempfile("tw-intr-", tmpdir = "/dev/shm")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)), add = TRUE),
          envir = env)
  dir
}

# 1 GiB of zeros at path, sparse (reading it allocates nothing).
sparse_gib <- function(path, gib = 1) {
  con <- file(path, "wb")
  seek(con, gib * 2^30 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  path
}

test_that("SIGINT stops file encryption, decryption and scrypt mid-way, as Ctrl-C does", {
  dir <- shm_dir()
  id <- tw_keygen()
  keyfile <- file.path(dir, "key")
  tw_write_identity(id, keyfile)
  # With one thread, about 0.7 s to encrypt 1 GiB into the tmpfs and 2.5 s
  # to decrypt.
  plain <- sparse_gib(file.path(dir, "plain"))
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

# Runs the calls (expressions, as text) one after the other in one child
# Rscript, each under tryCatch(interrupt = ), and sends the child SIGINT
# `delay` seconds into each. Returns per call the outcome ("interrupt",
# "returned" or the error's message) and the seconds from the signal to
# the call's end.
interrupt_each <- function(calls, dir, delay = 0.3, prelude = NULL) {
  mark <- function(what, i) file.path(dir, paste0(what, "-", i))
  script <- file.path(dir, "calls.R")
  pidfile <- file.path(dir, "calls.pid")
  q <- function(x) deparse1(x)
  lines <- c(
    sprintf(".libPaths(%s)", q(.libPaths())),
    "suppressPackageStartupMessages(library(tarnwell))",
    prelude,
    sprintf("writeLines(as.character(Sys.getpid()), %s)", q(pidfile)),
    sprintf("calls <- %s", q(calls)),
    "for (i in seq_along(calls)) {",
    sprintf("  file.create(sprintf('%s', i))", mark("ready", "%d")),
    "  r <- tryCatch({ eval(str2lang(calls[[i]])); 'returned' },",
    "                interrupt = function(e) 'interrupt',",
    "                error = function(e) conditionMessage(e))",
    sprintf("  writeLines(c(r, format(as.numeric(Sys.time()), digits = 17)), sprintf('%s', i))",
            mark("done", "%d")),
    "}"
  )
  writeLines(lines, script)
  log <- file.path(dir, "calls.log")
  system2(rscript(), c("--vanilla", shQuote(script)), stdout = log, stderr = log, wait = FALSE)
  out <- data.frame(call = calls, outcome = NA_character_, latency = NA_real_)
  for (i in seq_along(calls)) {
    started <- wait_until(function() file.exists(mark("ready", i)), 60)
    if (!started) break
    Sys.sleep(delay)
    signalled <- as.numeric(Sys.time())
    tools::pskill(as.integer(readLines(pidfile)), tools::SIGINT)
    ended <- function() {
      file.exists(mark("done", i)) && length(readLines(mark("done", i), warn = FALSE)) == 2
    }
    if (!wait_until(ended, 20)) {
      out$outcome[i] <- "no end"
      break
    }
    done <- readLines(mark("done", i))
    out$outcome[i] <- done[1]
    out$latency[i] <- as.numeric(done[2]) - signalled
  }
  tools::pskill(as.integer(readLines(pidfile)), tools::SIGKILL)
  out
}

# Inputs that make reads wait, and the long read after an R object: every
# call takes Ctrl-C within a second, inside itself (tryCatch sees R's
# interrupt), and returns nothing.
test_that("SIGINT stops reads from FIFOs that wait, and the read after an object", {
  dir <- shm_dir()
  id <- tw_keygen()
  key <- file.path(dir, "key")
  tw_write_identity(id, key)
  q <- function(x) deparse1(x)
  # A sealed file of 20 MB and an R object that are fed to FIFOs in part,
  # then the writer stays silent.
  sealed <- file.path(dir, "sealed")
  writeBin(as.raw(seq_len(20e6) %% 251), file.path(dir, "plain"))
  tw_encrypt_file(file.path(dir, "plain"), sealed, recipients = id)
  rds <- file.path(dir, "object.rds.age")
  tw_save_rds(runif(3e6), rds, recipients = id, compress = FALSE)
  # An object followed by 20 MB more payload: readRDS() reads no further
  # than the object, but nothing is returned before the whole file has
  # authenticated, so the read goes on after the object is built; fed in
  # part, it then waits.
  gz <- function(write) {
    path <- tempfile(fileext = ".gz")
    on.exit(unlink(path))
    con <- gzfile(path, "wb", compression = 1)
    write(con)
    close(con)
    read_all(path)
  }
  object <- gz(function(con) writeBin(serialize(1:10, NULL), con))
  tail_file <- file.path(dir, "tail.rds.age")
  writeBin(tw_encrypt(c(object, as.raw(seq_len(20e6) %% 251)), id), tail_file)

  writers <- integer()
  fifo <- function(name, feed = NULL) {
    path <- file.path(dir, name)
    system2("mkfifo", shQuote(path))
    if (!is.null(feed)) {
      command <- sprintf("exec > %s; %s; exec sleep 120", shQuote(path), feed)
      writers <<- c(writers, as.integer(system(
        sprintf("sh -c %s > /dev/null 2>&1 & echo $!", shQuote(command)), intern = TRUE)))
    }
    path
  }
  out <- file.path(dir, "out")
  silent <- ":"
  calls <- character()
  for (writer in c("none", "silent")) {
    feed <- if (writer == "silent") silent
    p <- function(tag) fifo(paste0(tag, "-", writer), feed)
    calls <- c(calls,
      sprintf("tw_encrypt_file(%s, %s, recipients = %s)", q(p("enc")), q(out), q(key)),
      sprintf("tw_decrypt_file(%s, %s, identity = %s)", q(p("dec")), q(out), q(key)),
      sprintf("tw_inspect(%s)", q(p("inspect"))),
      sprintf("tw_identity(%s)", q(p("identity"))),
      sprintf("tw_read_rds(%s, identity = %s)", q(p("rds")), q(key)),
      sprintf("tw_read_recipients(%s)", q(p("recipients"))))
  }
  half <- function(path) sprintf("head -c %d %s", as.integer(file.size(path) / 2), shQuote(path))
  calls <- c(calls,
    sprintf("tw_decrypt_file(%s, %s, identity = %s)", q(fifo("dec-midway", half(sealed))),
            q(out), q(key)),
    sprintf("tw_read_rds(%s, identity = %s)", q(fifo("rds-midway", half(rds))), q(key)),
    sprintf("tw_read_rds(%s, identity = %s)", q(fifo("rds-after-object", half(tail_file))),
            q(key)))
  on.exit(for (w in writers) tools::pskill(w, tools::SIGKILL), add = TRUE, after = FALSE)
  r <- interrupt_each(calls, dir, prelude = "options(tarnwell.threads = 2)")
  for (i in seq_along(calls)) {
    expect_identical(r$outcome[i], "interrupt", label = calls[i])
    expect_lt(r$latency[i], 1, label = paste(calls[i], "seconds from SIGINT to R's interrupt"))
  }
  expect_false(file.exists(out))
})

# The bar's line as a terminal shows it after Ctrl-C: cleared, not left
# above R's newline. cli's dynamic output is forced, and the terminal is
# emulated on the child's output (carriage returns, line feeds, erasing).
test_that("after SIGINT the progress bar's line is cleared from the screen", {
  dir <- shm_dir()
  # Large enough that one thread is still at it when the signal comes.
  plain <- sparse_gib(file.path(dir, "plain"), 8)
  q <- function(x) deparse1(x)
  r <- run_child(sprintf("tw_encrypt_file(%s, recipients = tw_keygen())", q(plain)), dir,
                 delay = 0.6,
                 prelude = c("assignInNamespace('is_interactive', function() TRUE, 'tarnwell')",
                             "options(cli.dynamic = TRUE, tarnwell.threads = 1)"))
  expect_identical(r$outcome, "interrupt")
  raw <- read_all(file.path(dir, "log"))
  # The bar was drawn, and is gone from the screen.
  expect_true(grepl("Encrypting", rawToChar(raw), fixed = TRUE))
  expect_identical(terminal_screen(raw), "Execution halted")
})
