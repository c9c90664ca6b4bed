# The files the exported writers leave: targets that are not regular files,
# a full disk, a process killed midway, and an existing output found before
# any work.

# Each writer, writing target with the given overwrite.
local_writers <- function(dir) {
  id <- tw_keygen()
  plain <- file.path(dir, "plain")
  write_bytes(plain, "plaintext")
  sealed <- file.path(dir, "sealed")
  tw_encrypt_file(plain, sealed, recipients = id)
  list(
    tw_encrypt_file = function(target, overwrite)
      tw_encrypt_file(plain, target, recipients = id, overwrite = overwrite),
    tw_decrypt_file = function(target, overwrite)
      tw_decrypt_file(sealed, target, identity = id, overwrite = overwrite),
    tw_save_rds = function(target, overwrite)
      tw_save_rds(1:3, target, recipients = id, overwrite = overwrite),
    tw_write_identity = function(target, overwrite)
      tw_write_identity(id, target, overwrite = overwrite)
  )
}

test_that("targets that are not regular files are refused, with or without overwrite", {
  dir <- local_dir()
  writers <- local_writers(dir)
  targets <- file.path(dir, "targets")
  dir.create(targets)
  write_bytes(file.path(targets, "pointee"), "pointee")
  makers <- list(
    "symbolic link" = function(p) file.symlink("pointee", p),
    "dangling symbolic link" = function(p) file.symlink("nowhere", p),
    "directory" = function(p) dir.create(p),
    "fifo" = function(p) system2("mkfifo", shQuote(p)) == 0,
    # A fresh device node (the null device's numbers); needs root.
    "character special file" = function(p) system2("mknod", c(shQuote(p), "c", "1", "3"),
                                                   stderr = FALSE) == 0
  )
  for (what in names(makers)) {
    target <- file.path(targets, "target")
    if (!makers[[what]](target)) {
      expect_identical(what, "character special file")
      next
    }
    kind <- file_kind(target)
    for (writer in names(writers)) for (overwrite in c(FALSE, TRUE)) {
      label <- sprintf("%s onto a %s, overwrite = %s", writer, what, overwrite)
      reason <- if (!overwrite) "output already exists"
        else if (grepl("symbolic", what)) "output is a symbolic link"
        else "output is not a regular file"
      err <- tryCatch(writers[[writer]](target, overwrite), error = identity)
      expect_s3_class(err, "tarnwell_error_io")
      expect_identical(conditionMessage(err), named(reason, target), label = label)
      expect_identical(file_kind(target), kind, label = label)
      expect_identical(dir_names(targets), c("pointee", "target"), label = label)
      expect_identical(rawToChar(read_all(file.path(targets, "pointee"))), "pointee",
                       label = label)
    }
    unlink(target, recursive = TRUE)
  }
})

test_that("a full disk fails tw_save_rds with a classed error and keeps the old file", {
  dir <- local_dir()
  mnt <- local_tmpfs(dir, "64k")
  id <- tw_keygen()
  path <- file.path(mnt, "object.rds.age")
  tw_save_rds(letters, path, recipients = id)
  before <- read_all(path)
  # Random bytes do not compress; the serialisation is larger than the disk.
  big <- as.raw(sample.int(256, 100000, replace = TRUE) - 1)
  for (target in c(path, file.path(mnt, "new.rds.age"))) {
    expect_tw_error(tw_save_rds(big, target, recipients = id, overwrite = TRUE), "io",
                    named("No space left on device", target))
    expect_identical(dir_names(mnt), "object.rds.age")
    expect_identical(read_all(path), before)
  }
  expect_identical(tw_read_rds(path, identity = id), letters)
})

test_that("a decryption killed midway leaves nothing in the output directory", {
  # Child processes, FIFOs and /proc, and a 24 MB file.
  skip_on_cran()
  dir <- local_dir()
  id <- tw_keygen()
  key <- file.path(dir, "key")
  tw_write_identity(id, key)
  plain <- file.path(dir, "plain")
  writeBin(raw(24e6), plain)
  sealed <- file.path(dir, "sealed")
  tw_encrypt_file(plain, sealed, recipients = id)
  unlink(plain)
  out <- file.path(dir, "out")
  for (signal in c(tools::SIGTERM, tools::SIGKILL)) {
    label <- paste("signal", signal)
    # The child reads its input from a FIFO fed with half of the file, and
    # waits there for the rest, midway through writing its output.
    pipe <- file.path(dir, "pipe")
    system2("mkfifo", shQuote(pipe))
    feed <- sprintf("exec > %s; head -c 12000000 %s; exec sleep 120", shQuote(pipe),
                    shQuote(sealed))
    feeder <- as.integer(system(sprintf("sh -c %s > /dev/null 2>&1 & echo $!", shQuote(feed)),
                                intern = TRUE))
    log <- tempfile()
    child <- spawn_r(sprintf("tw_decrypt_file(%s, %s, identity = %s)", deparse(pipe),
                             deparse(out), deparse(key)), log)
    # The output so far: an unnamed file in dir, open in the child (or the
    # portable build's named temporary file, which outlives the kill).
    midway <- wait_for(function() writing_output(child, dir, 10e6))
    expect_true(midway, label = paste(label, paste(readLines(log), collapse = "\n")))
    leftover <- if (portable_build()) temp_outputs(dir) else character()
    expect_length(leftover, as.integer(portable_build()))
    expect_identical(dir_names(dir), sort(c("key", "pipe", "sealed", leftover)), label = label)
    tools::pskill(child, signal)
    expect_true(wait_for(function() process_ended(child)), label = label)
    tools::pskill(feeder, tools::SIGKILL)
    unlink(c(pipe, log))
    expect_identical(dir_names(dir), sort(c("key", "sealed", leftover)), label = label)
    unlink(file.path(dir, leftover))
  }
})

test_that("an existing output is refused before a passphrase is asked for", {
  dir <- local_dir()
  local_writers(dir)  # makes "plain"
  existing <- file.path(dir, "existing")
  write_bytes(existing, "old")
  plain <- file.path(dir, "plain")
  prompts <- local_prompt_counter()
  expect_tw_error(tw_encrypt_file(plain, existing, passphrase = TRUE), "io",
                  named("output already exists", existing))
  expect_tw_error(tw_decrypt_file(plain, existing, passphrase = TRUE), "io",
                  named("output already exists", existing))
  expect_tw_error(tw_save_rds(1, existing, passphrase = TRUE), "io",
                  named("output already exists", existing))
  expect_tw_error(tw_save_rds(1, dir, passphrase = TRUE, overwrite = TRUE), "io",
                  named("output is not a regular file", dir))
  expect_identical(prompts$asked, 0)
  expect_identical(rawToChar(read_all(existing)), "old")
})

# Every writer, onto target with overwrite: the calls as text for a child.
writer_calls <- function(dir, target) {
  q <- function(x) deparse1(x)
  key <- file.path(dir, "key")
  big <- file.path(dir, "big")
  sealed <- file.path(dir, "big.age")
  c(tw_encrypt_file = sprintf("tw_encrypt_file(%s, %s, recipients = %s, overwrite = TRUE)",
                              q(big), q(target), q(key)),
    tw_decrypt_file = sprintf("tw_decrypt_file(%s, %s, identity = %s, overwrite = TRUE)",
                              q(sealed), q(target), q(key)),
    tw_save_rds = sprintf("tw_save_rds(runif(1e5), %s, recipients = %s, overwrite = TRUE)",
                          q(target), q(key)),
    tw_write_identity = sprintf("tw_write_identity(tw_identity(%s), %s, overwrite = TRUE)",
                                q(key), q(target)),
    "tw_write_identity, passphrase" = sprintf(paste(
      "tw_write_identity(tw_identity(%s), %s, overwrite = TRUE, passphrase = 'pw',",
      "work_factor = 2)"), q(key), q(target)))
}

# The key and the inputs writer_calls() uses: 300 kB of random bytes and
# their encryption.
writer_inputs <- function(dir) {
  id <- tw_keygen()
  tw_write_identity(id, file.path(dir, "key"))
  writeBin(as.raw(sample.int(256, 3e5, replace = TRUE) - 1), file.path(dir, "big"))
  tw_encrypt_file(file.path(dir, "big"), file.path(dir, "big.age"), recipients = id)
  id
}

# Runs the calls in this process; per call "kind: message", or "ok".
outcomes <- function(calls) {
  vapply(calls, function(call) tryCatch({
    eval(str2lang(call))
    "ok"
  }, tarnwell_error = function(e) paste0(e$kind, ": ", conditionMessage(e))), "")
}

test_that("a full disk and a file-size limit are io failures that name the output", {
  # Mounts a file system and runs a child under a file-size limit: for the
  # project's own runs only.
  dir <- local_dir()
  writer_inputs(dir)
  mnt <- local_tmpfs(dir, "64k")
  target <- file.path(mnt, "target")
  old <- as.raw(1:100)
  # The key files are small: they meet a disk filled to the last block.
  full <- function() {
    system2("dd", c("if=/dev/zero", paste0("of=", shQuote(file.path(mnt, "filler"))), "bs=4k"),
            stdout = FALSE, stderr = FALSE)
  }
  calls <- writer_calls(dir, target)
  for (name in names(calls)) {
    unlink(file.path(mnt, "filler"))
    writeBin(old, target)
    if (grepl("identity", name)) full()
    expect_identical(outcomes(calls[name])[[1]],
                     paste0("io: ", named("No space left on device", target)), label = name)
    expect_identical(read_all(target), old, label = name)
    expect_identical(setdiff(dir_names(mnt), "filler"), "target", label = name)
  }

  # Under a file-size limit of 50 blocks, with SIGXFSZ ignored (as a shell
  # can leave it), the write past the limit fails with EFBIG. (Key files
  # are smaller than the smallest limit a shell sets; the native suite
  # checks them under a limit of 100 bytes.)
  out <- file.path(dir, "limited")
  dir.create(out)
  target <- file.path(out, "target")
  script <- file.path(dir, "limited.R")
  calls <- writer_calls(dir, target)[c("tw_encrypt_file", "tw_decrypt_file", "tw_save_rds")]
  writeLines(c(sprintf(".libPaths(%s)", deparse1(.libPaths())),
               "suppressPackageStartupMessages(library(tarnwell))",
               sprintf("calls <- %s", deparse1(calls)),
               sprintf("old <- %s", deparse1(old)),
               "for (call in calls) {",
               sprintf("  writeBin(old, %s)", deparse1(target)),
               "  r <- tryCatch({ eval(str2lang(call)); 'ok' },",
               "                tarnwell_error = function(e) paste0(e$kind, ': ', conditionMessage(e)))",
               "  cat(r, '\\n', sep = '')",
               "}"), script)
  limited <- sprintf("trap '' XFSZ; ulimit -f 50; exec %s --vanilla %s",
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  got <- system2("sh", c("-c", shQuote(limited)), stdout = TRUE, stderr = TRUE)
  expect_identical(got, rep(paste0("io: ", named("File too large", target)), length(calls)))
  expect_identical(read_all(target), old)
  expect_identical(dir_names(out), "target")
})

test_that("encrypted outputs follow the umask; plaintext and key files are 0600", {
  dir <- local_dir()
  id <- writer_inputs(dir)
  old <- Sys.umask()
  on.exit(Sys.umask(old), add = TRUE)
  calls <- writer_calls(dir, file.path(dir, "target"))
  encrypted <- c("tw_encrypt_file", "tw_save_rds")
  for (mask in c("022", "077", "002")) {
    Sys.umask(mask)
    for (name in names(calls)) {
      for (replacing in c(FALSE, TRUE)) {
        if (!replacing) unlink(file.path(dir, "target"))
        expect_identical(outcomes(calls[name])[[1]], "ok")
        want <- if (name %in% encrypted) shared_mode(mask) else "600"
        expect_identical(format(file.info(file.path(dir, "target"))$mode), want,
                         label = paste(name, "under umask", mask))
      }
    }
  }
})

# A process killed in the instant between naming its output (linked under a
# temporary name) and renaming it over the target, as strace delivers
# SIGKILL at the rename: the whole output stays under the temporary name,
# mode 0600, and the next write to the same target removes it.
test_that("a leftover of a write killed at the rename is removed by the next write", {
  skip_on_cran()
  strace <- Sys.which("strace")
  skip_if(!nzchar(strace), "needs strace")
  dir <- local_dir()
  id <- writer_inputs(dir)
  target <- file.path(dir, "target")
  calls <- writer_calls(dir, target)[c("tw_decrypt_file", "tw_write_identity")]
  for (name in names(calls)) {
    writeBin(as.raw(1:100), target)
    script <- file.path(dir, "killed.R")
    writeLines(c(sprintf(".libPaths(%s)", deparse1(.libPaths())),
                 "suppressPackageStartupMessages(library(tarnwell))", calls[[name]]), script)
    syscalls <- "rename,renameat,renameat2"
    status <- system2(strace, c("-f", "-qq", "-o", "/dev/null", "-e", paste0("trace=", syscalls),
                                "-e", paste0("inject=", syscalls, ":signal=KILL"),
                                shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
                                shQuote(script)), stdout = FALSE, stderr = FALSE)
    skip_if(status != 137, "strace cannot trace a child here")
    left <- grep("^target\\.age-[0-9a-f]{16}$", dir_names(dir), value = TRUE)
    expect_length(left, 1)
    expect_identical(read_all(target), as.raw(1:100), label = name)
    expect_identical(format(file.info(file.path(dir, left))$mode), "600", label = name)
    # The complete output: the plaintext, or the key file.
    if (name == "tw_decrypt_file") {
      expect_identical(read_all(file.path(dir, left)), read_all(file.path(dir, "big")))
    } else {
      expect_identical(tw_recipients(tw_identity(file.path(dir, left))), tw_recipients(id))
    }
    expect_identical(outcomes(calls[name])[[1]], "ok")
    expect_identical(setdiff(dir_names(dir), c("key", "big", "big.age", "killed.R")), "target",
                     label = name)
  }
})
