# tw_save_rds() and tw_read_rds(), streamed: the content is saveRDS()'s,
# a damaged file returns no object, and a failure during serialisation
# leaves nothing behind.

# The file's plaintext, decrypted whole.
plaintext_of <- function(path, key) {
  if (is.character(key)) tw_decrypt(read_all(path), passphrase = key)
  else tw_decrypt(read_all(path), key)
}

test_that("objects round-trip and the plaintext is saveRDS()'s, in every form", {
  dir <- local_dir()
  id <- tw_keygen()
  objects <- list(null = NULL, empty = list(), frame = mtcars,
                  # 2.4 MB of doubles that do not compress: 37 payload chunks.
                  doubles = stats::runif(3e5))
  forms <- expand.grid(key = c("identity", "passphrase"), armor = c(FALSE, TRUE),
                       compress = c(TRUE, FALSE), stringsAsFactors = FALSE)
  reference <- file.path(dir, "reference.rds")
  path <- file.path(dir, "object.rds.age")
  for (name in names(objects)) {
    for (i in seq_len(nrow(forms))) {
      f <- forms[i, ]
      label <- paste(name, f$key, if (f$armor) "armored", if (f$compress) "gzip" else "plain")
      key <- if (f$key == "identity") id else "pw"
      if (f$key == "identity") {
        tw_save_rds(objects[[name]], path, recipients = id, armor = f$armor,
                    compress = f$compress, overwrite = TRUE)
        back <- tw_read_rds(path, identity = id)
      } else {
        tw_save_rds(objects[[name]], path, passphrase = "pw", work_factor = 2, armor = f$armor,
                    compress = f$compress, overwrite = TRUE)
        back <- tw_read_rds(path, passphrase = "pw")
      }
      expect_identical(back, objects[[name]], label = label)
      saveRDS(objects[[name]], reference, compress = f$compress)
      expect_identical(plaintext_of(path, key), read_all(reference), label = label)
    }
  }
  tw_save_rds(mtcars, path, recipients = id, compress = "gzip", overwrite = TRUE)
  saveRDS(mtcars, reference)
  expect_identical(plaintext_of(path, id), read_all(reference))
  expect_identical(dir_names(dir), c("object.rds.age", "reference.rds"))
})

test_that("saveRDS() files encrypted whole are read, and bzip2 or xz ones refused", {
  dir <- local_dir()
  id <- tw_keygen()
  object <- list(a = 1:10, b = letters)
  plain <- file.path(dir, "object.rds")
  path <- file.path(dir, "object.rds.age")
  for (compress in list(TRUE, FALSE, "bzip2", "xz")) {
    saveRDS(object, plain, compress = compress)
    writeBin(tw_encrypt(read_all(plain), id), path)
    if (isTRUE(compress) || isFALSE(compress)) {
      expect_identical(tw_read_rds(path, identity = id), object)
    } else {
      expect_tw_error(tw_read_rds(path, identity = id), "content", sprintf(
        "the content is not an R object as saveRDS() writes it: it is compressed with %s; %s",
        compress, "only gzip and uncompressed objects are read"))
    }
  }
  # Two gzip members one after the other, as R's gzfile() reads them.
  serialised <- serialize(object, NULL, xdr = TRUE, version = 3)
  members <- unlist(lapply(list(serialised[1:40], serialised[-(1:40)]), function(part) {
    con <- gzfile(plain, "wb")
    writeBin(part, con)
    close(con)
    read_all(plain)
  }))
  writeBin(tw_encrypt(members, id), path)
  expect_identical(tw_read_rds(path, identity = id), object)

  cases <- list(list("xz", "compress = \"xz\" is not supported: use TRUE (gzip) or FALSE"),
                list(NA, "compress must be TRUE, FALSE or \"gzip\""),
                list("zip", "compress must be TRUE, FALSE or \"gzip\""))
  for (case in cases) {
    expect_tw_error(tw_save_rds(object, file.path(dir, "new"), recipients = id,
                                compress = case[[1]]), "encrypt", case[[2]])
  }
  expect_identical(dir_names(dir), c("object.rds", "object.rds.age"))
})

test_that("a damaged file fails with the decrypt error and returns no object", {
  dir <- local_dir()
  id <- tw_keygen()
  object <- stats::runif(3e5)  # 2.4 MB: 37 payload chunks
  path <- file.path(dir, "object.rds.age")
  # Files whose object ends well before the payload does: the rest must
  # still authenticate before the object is returned.
  serialised <- serialize(object, NULL, xdr = TRUE, version = 3)
  padded <- c(serialised, as.raw(rep(7, 300000)))
  gz <- file.path(dir, "gz")
  saveRDS(object, gz)
  badtrailer <- read_all(gz)
  n <- length(badtrailer)
  badtrailer[n - 5] <- xor(badtrailer[n - 5], as.raw(1))  # the CRC
  unlink(gz)
  auth <- "the file was changed or truncated after it was written: its payload does not authenticate"
  cases <- list(
    "a byte flipped in the last chunk" = list(function(x) {
      x[length(x) - 20] <- xor(x[length(x) - 20], as.raw(1))
      x
    }, NULL, auth),
    "a byte flipped after the object" = list(function(x) {
      x[length(x) - 20] <- xor(x[length(x) - 20], as.raw(1))
      x
    }, padded, auth),
    "cut mid-chunk" = list(function(x) x[seq_len(length(x) - 100)], NULL, auth),
    "cut at a chunk boundary after the object" = list(function(x) {
      start <- tw_inspect(x)$header_size + 16
      x[seq_len(length(x) - (length(x) - start) %% 65552)]
    }, padded, paste("the file was changed or truncated after it was written: format error:",
                     "payload ends without a final chunk")),
    "an extra chunk" = list(function(x) c(x, x[length(x) - 65551:0]), NULL, auth),
    # Content that is no R object, but not damaged: damage is found first.
    "not an R object, a byte flipped" = list(function(x) {
      x[length(x) - 20] <- xor(x[length(x) - 20], as.raw(1))
      x
    }, charToRaw(strrep("a,b\n", 50000)), auth)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    if (is.null(case[[2]])) {
      tw_save_rds(object, path, recipients = id, overwrite = TRUE)
      file <- read_all(path)
    } else {
      file <- tw_encrypt(case[[2]], id)
    }
    writeBin(case[[1]](file), path)
    back <- "untouched"
    err <- expect_tw_error(back <- tw_read_rds(path, identity = id), "decrypt", case[[3]])
    expect_identical(back, "untouched", label = label)
  }
})

test_that("authentic content: what readRDS() reads is read, anything else is not an R object", {
  dir <- local_dir()
  id <- tw_keygen()
  object <- list(x = stats::runif(2e5), note = "content")
  serialised <- serialize(object, NULL, xdr = TRUE, version = 3)
  rds <- file.path(dir, "object.rds")
  saveRDS(object, rds)
  gz <- read_all(rds)
  n <- length(gz)
  crc <- gz
  crc[n - 5] <- xor(crc[n - 5], as.raw(1))
  not_r <- "the content is not an R object as saveRDS() writes it: "
  cases <- list(
    # name = list(plaintext, the object or the failure message)
    "bytes after the gzip member" = list(c(gz, as.raw(rep(7, 100000))), object),
    "a second file after the first" = list(c(gz, gz), object),
    "the gzip trailer's CRC" = list(crc, object),
    "the gzip trailer cut" = list(head(gz, -4), object),
    "bytes after the serialisation" = list(c(serialised, as.raw(rep(7, 300000))), object),
    "text" = list(charToRaw(strrep("a,b\n1,2\n", 40000)),
                  paste0(not_r, "it does not start as a serialisation does")),
    "empty" = list(raw(), paste0(not_r, "it ends early")),
    "cut inside the object" = list(head(serialised, -10), paste0(not_r, "it ends early")),
    "gzip cut inside the object" = list(head(gz, n %/% 2), paste0(not_r, "its gzip data ends early")),
    "gzip damaged" = list(c(gz[1:10], as.raw(rep(255, 1000))),
                          paste0(not_r, "its gzip data is damaged (invalid block type)")),
    # (A version 3 header would make R read a string of negative length.)
    "a serialisation R refuses" = list(c(serialize(1, NULL, version = 2)[1:14],
                                         as.raw(c(0, 0, 0, 100, rep(0, 400)))),
      "the content could not be read as an R object: ReadItem: unknown type 100, perhaps written by later version of R")
  )
  path <- file.path(dir, "object.rds.age")
  for (name in names(cases)) {
    case <- cases[[name]]
    writeBin(tw_encrypt(case[[1]], id), path)
    # Compared with readRDS() on the plaintext: read where it reads.
    writeBin(case[[1]], rds)
    by_r <- tryCatch(suppressWarnings(readRDS(rds)), error = function(e) e)
    if (is.character(case[[2]])) {
      expect_s3_class(by_r, "error")
      expect_tw_error(tw_read_rds(path, identity = id), "content", case[[2]])
    } else {
      expect_identical(by_r, case[[2]], label = name)
      expect_identical(tw_read_rds(path, identity = id), case[[2]], label = name)
    }
  }
})

test_that("an error or a full disk during serialisation leaves the target as it was", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "object.rds.age")
  # Serialising an attached package's environment warns; with warn = 2 the
  # warning is an error, raised after 8 MB of the object were written.
  object <- list(stats::runif(1e6), as.environment("package:stats"))
  for (existing in c(FALSE, TRUE)) {
    if (existing) tw_save_rds(letters, path, recipients = id)
    before <- if (existing) read_all(path)
    old <- options(warn = 2)
    err <- tryCatch(
      tw_save_rds(object, path, recipients = id, overwrite = TRUE, compress = FALSE),
      error = function(e) e)
    options(old)
    expect_match(conditionMessage(err), "package:stats", fixed = TRUE)
    expect_identical(dir_names(dir), if (existing) "object.rds.age" else character())
    if (existing) expect_identical(read_all(path), before)
  }
  # Without it, the warning is R's and the object is saved.
  expect_warning(tw_save_rds(object, path, recipients = id, overwrite = TRUE), "package:stats")
  expect_identical(tw_read_rds(path, identity = id)[[1]], object[[1]])
})

test_that("an interrupted or killed save leaves nothing in the directory", {
  skip_on_cran()
  dir <- local_dir()
  id <- tw_keygen()
  key <- file.path(dir, "key")
  tw_write_identity(id, key)
  out <- file.path(dir, "object.rds.age")
  for (signal in c(tools::SIGINT, tools::SIGKILL)) {
    label <- paste("signal", signal)
    # Random doubles compress slowly: about 400 MB take many seconds.
    killed <- killed_midway(sprintf("tw_save_rds(stats::runif(5e7), %s, recipients = %s)",
                                    deparse(out), deparse(key)), dir, signal)
    expect_false(is.null(killed), label = label)
    if (signal == tools::SIGINT) {
      # R's own interrupt, as at the prompt: no error message.
      expect_identical(trimws(paste(killed$log, collapse = "\n")), "Execution halted",
                       label = label)
    }
    expect_identical(dir_names(dir), sort(c("key", killed$leftover)), label = label)
    unlink(file.path(dir, killed$leftover))
  }
})
