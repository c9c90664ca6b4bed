# tw_file(): R's readers and writers through encrypted files, damage seen
# by the reader, seeking, and writes that leave nothing unless closed.

# The plaintext an R writer gives, written once through file() and once
# through tw_file(): list(plain bytes, age file).
write_both <- function(dir, name, writer, mode, ...) {
  plain <- file.path(dir, name)
  con <- file(plain, mode)
  writer(con)
  close(con)
  sealed <- file.path(dir, paste0(name, ".age"))
  con <- tw_file(sealed, mode, ...)
  writer(con)
  close(con)
  list(plain = read_all(plain), sealed = sealed)
}

# The value of reader(con) on a read connection to path.
read_with <- function(path, reader, mode = "r", ...) {
  con <- tw_file(path, mode, ...)
  on.exit(close(con))
  reader(con)
}

test_that("R's readers and writers work through the connection, in every form", {
  dir <- local_dir()
  id <- tw_keygen()
  table <- data.frame(n = c(1.5, -2, NA), s = c("a", "b,c", "d \"e\""), stringsAsFactors = FALSE)
  object <- list(table, 1:10, quote(f(x)), NULL)
  writers <- list(
    lines = list("w", function(con) writeLines(c("one", "", "caf\u00e9"), con),
                 function(con) readLines(con, encoding = "UTF-8"), c("one", "", "caf\u00e9")),
    csv = list("w", function(con) write.csv(table, con, row.names = FALSE),
               function(con) read.csv(con), table),
    scan = list("w", function(con) cat("1 2 3\n4.5\n", file = con),
                function(con) scan(con, quiet = TRUE), c(1, 2, 3, 4.5)),
    rds = list("wb", function(con) saveRDS(object, con), readRDS, object),
    serialize = list("wb", function(con) serialize(object, con),
                     function(con) unserialize(con), object)
  )
  if (requireNamespace("jsonlite", quietly = TRUE)) {
    writers$json <- list("w", function(con) jsonlite::stream_out(table, con, verbose = FALSE),
                         function(con) jsonlite::stream_in(con, verbose = FALSE), table)
  }
  forms <- list(binary = list(recipients = id), armored = list(recipients = id, armor = TRUE),
                passphrase = list(passphrase = "pw", work_factor = 2))
  for (form in names(forms)) {
    key <- if (form == "passphrase") list(passphrase = "pw") else list(identity = id)
    for (name in names(writers)) {
      w <- writers[[name]]
      label <- paste(form, name)
      made <- do.call(write_both, c(list(dir, paste(form, name), w[[2]], w[[1]]), forms[[form]]))
      # The file holds exactly what the writer gives a plain file.
      back <- file.path(dir, "back")
      do.call(tw_decrypt_file, c(list(made$sealed, back), key))
      expect_identical(read_all(back), made$plain, label = label)
      unlink(back)
      read <- do.call(read_with, c(list(made$sealed, w[[3]], sub("w", "r", w[[1]])), key))
      expect_equal(read, w[[4]], ignore_attr = name == "json", label = label)
    }
  }
})

test_that("files of other writers read whole, across chunk boundaries, and age reads ours", {
  dir <- local_dir()
  id <- tw_keygen(pq = FALSE)  # age 1.1.1 reads X25519 recipients only
  key <- file.path(dir, "key")
  tw_write_identity(id, key)
  age <- Sys.which("age")
  for (n in c(0, 1, 65535, 65536, 65537, 3 * 65536 + 7)) {
    bytes <- as.raw(sample.int(256, n, replace = TRUE) - 1)
    plain <- file.path(dir, "plain")
    writeBin(bytes, plain)
    for (armor in c(FALSE, TRUE)) {
      label <- paste(n, if (armor) "armored")
      sealed <- tw_encrypt_file(plain, file.path(dir, "sealed"), recipients = id, armor = armor,
                                overwrite = TRUE)
      got <- read_with(sealed, function(con) readBin(con, "raw", n + 10), "rb", identity = key)
      expect_identical(got, bytes, label = label)
      ours <- file.path(dir, "ours")
      con <- tw_file(ours, "wb", recipients = id, armor = armor, overwrite = TRUE)
      writeBin(bytes, con)
      close(con)
      if (nzchar(age)) {
        out <- system2(age, c("-d", "-i", shQuote(key), "-o", shQuote(file.path(dir, "by-age")),
                              shQuote(ours)))
        expect_identical(out, 0L, label = label)
        # age makes no output file for an empty plaintext.
        by_age <- if (n > 0) read_all(file.path(dir, "by-age")) else raw()
        expect_identical(by_age, bytes, label = label)
        unlink(file.path(dir, "by-age"))
        system2(age, c("-e", "-r", tw_recipients(id), "-o", shQuote(sealed), shQuote(plain)))
        got <- read_with(sealed, function(con) readBin(con, "raw", n + 10), "rb", identity = id)
        expect_identical(got, bytes, label = paste(label, "from age"))
      }
    }
  }
})

test_that("damage reaches the reader as an error where it is met, never earlier", {
  dir <- local_dir()
  id <- tw_keygen()
  lines <- sprintf("line %06d", 1:20000)  # 240 000 bytes: four chunks
  good <- file.path(dir, "good")
  con <- tw_file(good, "w", recipients = id)
  writeLines(lines, con)
  close(con)
  bytes <- read_all(good)
  payload <- length(bytes) - (240000 + 4 * 16)  # the first chunk's offset
  flipped <- bytes
  flipped[payload + 70000] <- xor(flipped[payload + 70000], as.raw(1))
  auth <- "failed to decrypt and authenticate payload"
  cases <- list(
    "cut in the last chunk" = list(bytes[-length(bytes)], auth),
    "cut at a chunk boundary" = list(bytes[seq_len(payload + 3 * 65552)],
                                     "format error: payload ends without a final chunk"),
    "a byte appended" = list(c(bytes, as.raw(0)), auth),
    "a byte changed in the second chunk" = list(flipped, auth)
  )
  for (label in names(cases)) {
    path <- file.path(dir, "damaged")
    writeBin(cases[[label]][[1]], path)
    message <- named(paste("failed to decrypt:", cases[[label]][[2]]), path)
    for (reader in list(readLines, function(con) read.csv(con, header = FALSE))) {
      expect_tw_error(read_with(path, reader, identity = id), "decrypt", message)
    }
    # The first lines come from the first chunk, which authenticates.
    expect_identical(read_with(path, function(con) readLines(con, 3), identity = id), lines[1:3],
                     label = label)
    # Damage is met again where it is: seeking past it works.
    con <- tw_file(path, "rb", identity = id)
    seek(con, 65536 * 3)
    if (label == "a byte changed in the second chunk") {
      expect_length(readBin(con, "raw", 10), 10)
    }
    close(con)
  }
  # Armored text cut short: the armor's own error.
  armored <- file.path(dir, "armored")
  con <- tw_file(armored, "w", recipients = id, armor = TRUE)
  writeLines(lines, con)
  close(con)
  text <- readLines(armored)
  writeLines(text[-length(text)], armored)
  err <- expect_error(read_with(armored, readLines, identity = id), class = "tarnwell_error_decrypt")
  expect_match(conditionMessage(err), "armor", fixed = TRUE)
})

test_that("seek() moves across chunk boundaries and to the end", {
  dir <- local_dir()
  id <- tw_keygen()
  bytes <- as.raw(sample.int(256, 3 * 65536 + 100, replace = TRUE) - 1)
  n <- length(bytes)
  for (armor in c(FALSE, TRUE)) {
    path <- file.path(dir, paste0("file", armor))
    con <- tw_file(path, "wb", recipients = id, armor = armor)
    writeBin(bytes, con)
    expect_identical(seek(con), as.numeric(n))
    expect_tw_error(seek(con, 0), "io", named("cannot seek in an age file being written", path))
    close(con)
    con <- tw_file(path, "rb", identity = id)
    expect_true(isSeekable(con))
    for (at in c(65535, 65536, 65537, 2 * 65536 - 1, 10, n - 1, 0, 3 * 65536)) {
      seek(con, at)
      expect_identical(seek(con), at)
      expect_identical(readBin(con, "raw", 3), bytes[at + seq_len(min(3, n - at))],
                       label = paste(armor, at))
    }
    seek(con, 65536)
    seek(con, -2, "current")
    expect_identical(readBin(con, "raw", 4), bytes[65535 + 0:3])
    # The end, proven by the last chunk; past it, nothing.
    seek(con, 0, "end")
    expect_identical(seek(con), as.numeric(n))
    expect_length(readBin(con, "raw", 10), 0)
    seek(con, -5, "end")
    expect_identical(readBin(con, "raw", 10), bytes[(n - 4):n])
    seek(con, n + 100)
    expect_length(readBin(con, "raw", 10), 0)
    expect_tw_error(seek(con, -1), "io", named("cannot seek outside the file", path))
    close(con)
  }
  # A pipe is read front to back: forward only.
  skip_on_cran()
  fifo <- file.path(dir, "fifo")
  system2("mkfifo", shQuote(fifo))
  system(sprintf("cat %s > %s &", shQuote(file.path(dir, "fileFALSE")), shQuote(fifo)))
  con <- tw_file(fifo, "rb", identity = id)
  expect_false(isSeekable(con))
  seek(con, 70000)
  expect_identical(readBin(con, "raw", 2), bytes[70001:70002])
  expect_tw_error(seek(con, 5), "io",
                  named("cannot seek back: the input is not a regular file", fifo))
  close(con)
})

test_that("a write becomes the file only on close(); garbage collection leaves nothing", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "out.age")
  con <- tw_file(path, "w", recipients = id)
  writeLines("secret", con)
  # Nothing named yet; in the portable build only the named temporary file.
  expect_identical(dir_names(dir), if (portable_build()) temp_outputs(dir) else character())
  expect_length(temp_outputs(dir), as.integer(portable_build()))
  close(con)
  expect_identical(dir_names(dir), "out.age")
  # An existing file: refused before any work, or replaced on close().
  expect_tw_error(tw_file(path, "w", recipients = id), "io", named("output already exists", path))
  before <- read_all(path)
  con <- tw_file(path, "w", recipients = id, overwrite = TRUE)
  writeLines("newer", con)
  expect_identical(read_all(path), before)
  close(con)
  expect_identical(read_with(path, readLines, identity = id), "newer")
  # A connection left to the garbage collector is discarded, with R's
  # warning (a child process: R defers warnings raised by finalizers).
  gone <- file.path(dir, "gone.age")
  out <- run_r(sprintf(paste("con <- tw_file(%s, 'w', recipients = %s)", "writeLines('lost', con)",
                             "rm(con)", "invisible(gc())", sep = "\n"),
                       deparse(gone), deparse(tw_recipients(id))))
  expect_match(paste(out, collapse = "\n"), "closing unused connection", fixed = TRUE)
  expect_identical(dir_names(dir), "out.age")
})

test_that("a connection input is encrypted as it is read", {
  dir <- local_dir()
  open <- nrow(showConnections())
  id <- tw_keygen()
  gz <- file.path(dir, "in.gz")
  con <- gzfile(gz, "w")
  writeLines(letters, con)
  close(con)
  out <- file.path(dir, "out.age")
  expect_identical(tw_encrypt_file(gzfile(gz), out, recipients = id), out)
  expect_identical(read_with(out, readLines, identity = id), letters)
  err <- expect_tw_error(tw_encrypt_file(gzfile(gz), out, recipients = id), "io",
                         named("output already exists", out))
  expect_identical(err$call, quote(tw_encrypt_file()))
  expect_tw_error(tw_encrypt_file(gzfile(gz), recipients = id), "encrypt",
                  "output must be given when input is a connection")
  # A failing input leaves nothing.
  expect_error(suppressWarnings(tw_encrypt_file(file(file.path(dir, "none")),
                                                file.path(dir, "b.age"), recipients = id)),
               "cannot open the connection")
  expect_identical(dir_names(dir), c("in.gz", "out.age"))
  expect_identical(nrow(showConnections()), open)
})

test_that("arguments are checked before any work", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "f.age")
  con <- tw_file(path, "w", recipients = id)
  close(con)
  expect_tw_error(tw_file(path, "a", identity = id), "io",
                  "open must be \"r\", \"rt\" or \"rb\" to read, \"w\", \"wt\" or \"wb\" to write")
  expect_tw_error(tw_file(path, recipients = id), "decrypt",
                  "recipients: only for writing (open = \"w\")")
  expect_tw_error(tw_file(path, "w", identity = id, recipients = id), "encrypt",
                  "identity: only for reading; write to recipients = or passphrase =")
  expect_tw_error(tw_file(path, identity = tw_keygen()), "decrypt",
                  "no identity matched any of the recipients")
  expect_tw_error(tw_file(file.path(dir, "none"), identity = id), "io",
                  named("No such file or directory", file.path(dir, "none")))
  expect_tw_error(tw_file(path, passphrase = "pw"), "decrypt",
                  paste("the file is encrypted to recipients, not to a passphrase:",
                        "use identity = instead of passphrase ="))
})

test_that("errors and kills while writing leave nothing behind", {
  skip_on_cran()
  dir <- local_dir()
  id <- tw_keygen()
  key <- file.path(dir, "key")
  tw_write_identity(id, key)
  out <- file.path(dir, "out.age")
  for (signal in c(tools::SIGINT, tools::SIGKILL)) {
    label <- paste("signal", signal)
    killed <- killed_midway(sprintf(paste("con <- tw_file(%s, 'wb', recipients = %s)",
                                          "repeat writeBin(raw(1e6), con)", sep = "\n"),
                                    deparse(out), deparse(key)), dir, signal)
    expect_false(is.null(killed), label = label)
    expect_identical(dir_names(dir), sort(c("key", killed$leftover)), label = label)
    unlink(file.path(dir, killed$leftover))
  }
  # A full disk: the write fails, close() says so again, nothing is left.
  mnt <- local_tmpfs(dir, "64k")
  full <- file.path(mnt, "full.age")
  con <- tw_file(full, "wb", recipients = id)
  message <- named("No space left on device", full)
  expect_tw_error(for (i in 1:10) writeBin(raw(65536), con), "io", message)
  expect_tw_error(writeBin(raw(1), con), "io", message)
  expect_tw_error(close(con), "io", message)
  expect_identical(dir_names(mnt), character())
})
