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
  # Mounts a file system: for the project's own runs only.
  skip_on_cran()
  dir <- local_dir()
  mnt <- file.path(dir, "small")
  dir.create(mnt)
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", shQuote(mnt)),
                     stdout = FALSE, stderr = FALSE) == 0
  skip_if_not(mounted, "cannot mount a tmpfs here (needs root)")
  on.exit(system2("umount", c("-l", shQuote(mnt))), add = TRUE, after = FALSE)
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
