# Shared helpers: direct access to the registered routines, result-pair
# checks and scratch directories.

routine <- function(name) get(name, envir = asNamespace("tarnwell"))

# Calls a registered routine by name.
rt <- function(name, ...) .Call(routine(name), ...)

# The failure pair list(kind, message).
failure <- function(kind, message) list(kind, message)

# Checks a named list of cases, each list(pair, kind, message).
expect_pairs <- function(cases) {
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_identical(case[[1]], failure(case[[2]], case[[3]]), label = label)
  }
}

# Checks that expr raises a tarnwell condition of the kind and message.
expect_tw_error <- function(expr, kind, message) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_s3_class(err, c(paste0("tarnwell_error_", kind), "tarnwell_error", "error",
                         "condition"), exact = TRUE)
  expect_identical(err$kind, kind)
  expect_identical(conditionMessage(err), message)
  invisible(err)
}

# A message that names a path, as the library writes them.
named <- function(reason, path) sprintf("%s: '%s'", reason, path)

# A fresh directory removed when the calling test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tw")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)), add = TRUE),
          envir = env)
  normalizePath(dir)
}

# Every name in dir, hidden ones included.
dir_names <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

# A new handle and the identity string of its key (read back from a key
# file, the only way a secret leaves the library); with pq, a hybrid key.
new_key <- function(pq = FALSE) {
  h <- rt(if (pq) "age_c_keygen_pq" else "age_c_keygen")[[2]]
  path <- tempfile()
  on.exit(unlink(path))
  stopifnot(identical(rt("age_c_identity_write", h, path, "t", FALSE)[[1]], ""))
  lines <- readLines(path)
  list(handle = h, secret = lines[3], recipient = sub("^# public key: ", "", lines[2]))
}

recipient_of <- function(h) rt("age_c_identity_pubkeys", h)[[2]]

# A deep copy of a raw vector, to compare an input with after a call.
copy_raw <- function(x) as.raw(as.integer(x))

write_bytes <- function(path, text) writeBin(charToRaw(text), path)

# Temporarily replaces a function of the package namespace (for the
# interactive passphrase prompt).
local_replace <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("tarnwell")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  # Restored last-in first-out, so the original comes back at the end.
  do.call(on.exit, list(substitute({
    unlockBinding(n, s)
    assign(n, o, envir = s)
    lockBinding(n, s)
  }, list(n = name, o = old, s = ns)), add = TRUE, after = FALSE), envir = env)
}

# A child R process that runs the script text with the installed package:
# run_r() waits and returns its output lines (stopping on a failure);
# spawn_r() starts it in the background, output to log, and returns its
# process id.
r_child <- function(script, locale) {
  path <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(tarnwell))", script), path)
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
           if (!is.null(locale)) paste0("LC_ALL=", locale))
  list(path = path, env = env, rscript = file.path(R.home("bin"), "Rscript"))
}

run_r <- function(script, args = character(), locale = NULL) {
  child <- r_child(script, locale)
  on.exit(unlink(child$path))
  out <- suppressWarnings(system2(child$rscript, shQuote(c(child$path, args)), stdout = TRUE,
                                  stderr = TRUE, env = child$env))
  if (!is.null(attr(out, "status"))) {
    stop("child R failed:\n", paste(out, collapse = "\n"), call. = FALSE)
  }
  out
}

spawn_r <- function(script, log) {
  child <- r_child(script, NULL)
  # Backgrounded by the shell, the child's process id is $!.
  command <- sprintf("%s %s %s > %s 2>&1 & echo $!", paste(child$env, collapse = " "),
                     shQuote(child$rscript), shQuote(child$path), shQuote(log))
  as.integer(system(command, intern = TRUE))
}

# Waits up to `seconds` for cond() to hold; returns whether it did.
wait_for <- function(cond, seconds = 30) {
  deadline <- Sys.time() + seconds
  while (!cond()) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

# The portable build (make portable sets TARNWELL_TEST_PORTABLE=true for
# the package it builds without the Linux additions) writes every output
# through a named temporary file, target.age-<16 hex digits>, which a
# killed process leaves behind; the Linux build writes a file without a
# name until the output is complete.
portable_build <- function() identical(Sys.getenv("TARNWELL_TEST_PORTABLE"), "true")

# The temporary output files in dir.
temp_outputs <- function(dir) grep("\\.age-[0-9a-f]{16}$", dir_names(dir), value = TRUE)

# Whether the child process has one output file open in dir (see
# age_open_output), larger than size bytes: a file without a name, or in
# the portable build the named temporary file.
writing_output <- function(child, dir, size) {
  fds <- list.files(sprintf("/proc/%d/fd", child), full.names = TRUE)
  links <- Sys.readlink(fds)
  mine <- startsWith(links, paste0(dir, "/"))
  open <- fds[mine & if (portable_build()) grepl("\\.age-[0-9a-f]{16}$", links)
                     else endsWith(links, "(deleted)")]
  length(open) == 1 && isTRUE(file.size(open) > size)
}

# Starts a child that runs script, waits until it writes an output of more
# than 1 MB in dir, sends it signal and waits until it has ended. Returns
# the child's output lines and the names of the temporary files a kill
# leaves in the portable build (R's interrupt removes them), or NULL when
# the child never wrote or never ended.
killed_midway <- function(script, dir, signal) {
  log <- tempfile()
  on.exit(unlink(log))
  child <- spawn_r(script, log)
  if (!wait_for(function() writing_output(child, dir, 1e6))) {
    tools::pskill(child, tools::SIGKILL)
    return(NULL)
  }
  leftover <- if (portable_build() && signal == tools::SIGKILL) temp_outputs(dir) else character()
  tools::pskill(child, signal)
  if (!wait_for(function() process_ended(child))) {
    return(NULL)
  }
  list(log = readLines(log), leftover = leftover)
}

# A process that has ended: gone, or a zombie nobody reaped (its files are
# closed either way).
process_ended <- function(pid) {
  status <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)),
                                      error = function(e) ""))
  !nzchar(status[1]) || grepl("^\\d+ \\(.*\\) Z ", status[1])
}

# What lstat sees at path, as stat(1) names it ("regular file", "symbolic
# link", "directory", "fifo", "character special file", or "absent").
file_kind <- function(path) {
  kind <- suppressWarnings(system2("stat", c("-c", "%F", shQuote(path)), stdout = TRUE,
                                   stderr = FALSE))
  if (length(kind) == 0) "absent" else sub("regular empty file", "regular file", kind)
}

read_all <- function(path) readBin(path, "raw", file.size(path))

# An interactive session whose passphrase prompt answers "typed" and counts
# how often it was asked (in the returned environment's `asked`).
local_prompt_counter <- function(env = parent.frame()) {
  counter <- new.env()
  counter$asked <- 0
  local_replace("is_interactive", function() TRUE, env)
  local_replace("ask_passphrase", function(prompt) {
    counter$asked <- counter$asked + 1
    "typed"
  }, env)
  counter
}

# TRUE when this R runs under valgrind (its preload library is mapped). Tests
# that time a child process against this one cannot keep their timing there.
under_valgrind <- function() {
  maps <- tryCatch(readLines("/proc/self/maps", warn = FALSE), error = function(e) character())
  any(grepl("vgpreload", maps, fixed = TRUE))
}

# The lines a terminal shows after the output bytes: carriage returns,
# line feeds, backspaces and the ANSI sequences that move the cursor
# within a line or erase it (other escape sequences are skipped), on
# UTF-8 text. Trailing blanks and empty lines are dropped.
terminal_screen <- function(bytes) {
  codes <- utf8ToInt(rawToChar(bytes))
  rows <- list(integer())
  row <- 1
  col <- 1
  i <- 1
  put <- function(at, value) {
    line <- rows[[row]]
    if (length(line) < at - 1) line <- c(line, rep(32L, at - 1 - length(line)))
    line[at] <- value
    rows[[row]] <<- line
  }
  while (i <= length(codes)) {
    c <- codes[i]
    i <- i + 1
    if (c == 13) {
      col <- 1
    } else if (c == 10) {
      row <- row + 1
      col <- 1
      if (length(rows) < row) rows[[row]] <- integer()
    } else if (c == 8) {
      col <- max(1, col - 1)
    } else if (c == 27 && i <= length(codes) && codes[i] == utf8ToInt("[")) {
      j <- i + 1
      while (j <= length(codes) && (codes[j] < 64 || codes[j] > 126)) j <- j + 1
      params <- intToUtf8(codes[seq_len(j - i - 1) + i])
      n <- suppressWarnings(as.integer(sub("^\\?", "", params)))
      final <- intToUtf8(codes[j])
      line <- rows[[row]]
      if (final == "K") {
        mode <- if (is.na(n)) 0 else n
        keep <- if (mode == 0) seq_len(min(col - 1, length(line))) else integer()
        blank <- if (mode == 1) seq_len(min(col, length(line))) else integer()
        line[blank] <- 32L
        rows[[row]] <- if (mode == 1) line else line[keep]
      } else if (final == "G") {
        col <- if (is.na(n)) 1 else n
      } else if (final == "C") {
        col <- col + if (is.na(n)) 1 else n
      } else if (final == "D") {
        col <- max(1, col - if (is.na(n)) 1 else n)
      } else if (final == "A") {
        row <- max(1, row - if (is.na(n)) 1 else n)
      }
      i <- j + 1
    } else if (c == 27) {
      i <- i + 1
    } else if (c >= 32) {
      put(col, c)
      col <- col + 1
    }
  }
  lines <- vapply(rows, function(r) sub(" +$", "", intToUtf8(r)), "")
  lines[nzchar(lines)]
}

# A tmpfs of the given size mounted at a new directory in dir, unmounted
# when the calling test ends; the test is skipped where this process may
# not mount one (it needs root) and on CRAN.
local_tmpfs <- function(dir, size, env = parent.frame()) {
  skip_on_cran()
  mnt <- file.path(dir, "small")
  dir.create(mnt)
  mounted <- system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size), "tmpfs",
                                shQuote(mnt)), stdout = FALSE, stderr = FALSE) == 0
  skip_if_not(mounted, "cannot mount a tmpfs here (needs root)")
  do.call(on.exit, list(substitute(system2("umount", c("-l", shQuote(m))), list(m = mnt)),
                        add = TRUE, after = FALSE), envir = env)
  mnt
}

# The permission bits (as file.info() formats them) of a new file made with
# 0666 under the session's umask: those of encrypted outputs.
shared_mode <- function(mask = Sys.umask(NA)) {
  format(as.octmode(bitwAnd(438L, bitwNot(as.integer(as.octmode(mask))))))
}

# Tests make X25519 keys on purpose (pq = FALSE) wherever the type matters;
# the legacy warning itself is tested in test-policy.R, which turns it
# back on.
options(tarnwell.legacy_warning = FALSE)
