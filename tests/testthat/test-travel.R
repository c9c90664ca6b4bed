# Keys that travel: the secret key as text on purpose (a keyring), handles
# that came back from R's serialisation, and many files on many workers.

test_that("tw_export_identity() is the one way a secret key becomes an R string", {
  dir <- local_dir()
  k <- new_key()
  pq <- new_key(pq = TRUE)
  id <- tw_identity(c(k$secret, pq$secret))
  expect_identical(tw_export_identity(id), c(k$secret, pq$secret))
  expect_identical(tw_export_identity(tolower(k$secret)), k$secret)
  key_file <- file.path(dir, "key.txt")
  tw_write_identity(id, key_file)
  expect_identical(tw_export_identity(key_file), c(k$secret, pq$secret))
  # Nowhere else: printing, formatting, converting, conditions.
  shown <- c(capture.output(print(id)), capture.output(str(id)), format(id), as.character(id),
             toString(id), capture.output(print(unclass(id))),
             conditionMessage(tryCatch(tw_decrypt(raw(3), id), error = identity)),
             conditionMessage(tryCatch(tw_export_identity(id, "extra"), error = identity)))
  expect_false(any(grepl("SECRET-KEY", shown, ignore.case = TRUE)))
  expect_tw_error(tw_export_identity(id, 1), "identity", "1 argument too many")
  expect_tw_error(tw_export_identity(unserialize(serialize(id, NULL))), "identity", paste(
    "identity came back from serialisation (saveRDS(), save.image(), serialize(), or a worker",
    "process), which never carries secret keys: load it again with tw_identity() from its",
    "key file, and give workers the key file's path"))
})

test_that("the keyring recipe: store the exported key, load it with tw_identity()", {
  skip_if_not_installed("keyring")
  dir <- local_dir()
  op <- options(keyring_backend = "file", keyring_file_dir = dir)
  on.exit(options(op), add = TRUE)
  keyring::keyring_create("tarnwell-test", password = "keyring password")
  id <- tw_keygen()
  keyring::key_set_with_value("tarnwell", "me", password = tw_export_identity(id),
                              keyring = "tarnwell-test")
  keyring::keyring_lock("tarnwell-test")
  # The file holds no key in clear.
  stored <- readLines(file.path(dir, "tarnwell-test.keyring"), warn = FALSE)
  expect_false(any(grepl("SECRET-KEY", stored)))
  keyring::keyring_unlock("tarnwell-test", password = "keyring password")
  back <- tw_identity(keyring::key_get("tarnwell", "me", keyring = "tarnwell-test"))
  expect_identical(tw_recipients(back), tw_recipients(id))
  expect_identical(tw_decrypt(tw_encrypt("kept", id), back, as = "text"), "kept")
})

test_that("a handle that came back from serialisation says so, in print and in the error", {
  dir <- local_dir()
  id <- tw_keygen()
  sealed <- tw_encrypt("x", id)
  rds <- file.path(dir, "id.rds")
  saveRDS(id, rds)
  restored <- list(saveRDS = readRDS(rds), serialize = unserialize(serialize(id, NULL)))
  e <- new.env()
  save(id, file = file.path(dir, "id.RData"))
  load(file.path(dir, "id.RData"), envir = e)
  restored$save <- e$id
  said <- paste("identity came back from serialisation (saveRDS(), save.image(), serialize(),",
                "or a worker process), which never carries secret keys: load it again with",
                "tw_identity() from its key file, and give workers the key file's path")
  for (how in names(restored)) {
    r <- restored[[how]]
    shown <- capture.output(print(r))
    expect_identical(shown[1], "<tarnwell_identity: no keys>", label = how)
    expect_match(paste(shown, collapse = " "), "came back from serialisation", label = how)
    expect_identical(capture.output(str(r)), " tarnwell_identity (no keys: came back from serialisation)")
    expect_tw_error(tw_decrypt(sealed, r), "identity", said)
    expect_tw_error(tw_encrypt("x", r), "identity", said)
    expect_tw_error(tw_decrypt(sealed, list(id, r)), "identity", sub("^identity", "identity[[2]]", said))
  }
  # The original still works; saving an identity object is refused before
  # anything is written, also inside another object.
  expect_identical(tw_decrypt(sealed, id, as = "text"), "x")
  unsaved <- paste("an identity object cannot be saved: secret keys are never serialised, and a",
                   "handle without them would not work; write it to a key file with",
                   "tw_write_identity()")
  expect_tw_error(tw_save_rds(id, file.path(dir, "a.rds.age"), recipients = id), "encrypt", unsaved)
  expect_tw_error(tw_save_rds(list(1, list(key = id)), file.path(dir, "b.rds.age"), recipients = id),
                  "encrypt", unsaved)
  # Other environments and external pointers are saved as saveRDS() saves them.
  saved <- tw_save_rds(list(e = new.env(parent = emptyenv())), file.path(dir, "c.rds.age"),
                       recipients = id)
  expect_true(is.environment(tw_read_rds(saved, identity = id)$e))
  expect_false(any(file.exists(file.path(dir, c("a.rds.age", "b.rds.age")))))

  # save.image() in one session, load() in the next.
  skip_on_cran()
  image <- file.path(dir, "session.RData")
  run_r(sprintf("id <- tw_keygen(); save.image(%s)", deparse(image)))
  out <- run_r(sprintf(paste("load(%s); print(id)",
                             "cat(conditionMessage(tryCatch(tw_recipients(id), error = identity)))",
                             sep = "; "), deparse(image)))
  expect_identical(out[1], "<tarnwell_identity: no keys>")
  expect_match(out[length(out)], "^identity came back from serialisation")
})

# The worker pattern of the vignette: paths to the workers (files, the
# recipients file, the key file), never identity objects, and one thread
# per worker.
worker_files <- function(dir, n = 6) {
  vapply(seq_len(n), function(i) {
    path <- file.path(dir, sprintf("part-%d.csv", i))
    writeBin(as.raw(sample.int(256, 70000 * i, replace = TRUE) - 1), path)
    path
  }, "")
}

seal_one <- function(file, recipients) {
  options(tarnwell.threads = 1)
  tw_encrypt_file(file, recipients = recipients)
}
open_one <- function(sealed, key) {
  options(tarnwell.threads = 1)
  tw_decrypt_file(sealed, paste0(sealed, ".back"), identity = key)
}

check_round_trip <- function(files, sealed, back) {
  expect_identical(unlist(sealed), paste0(files, ".age"))
  expect_identical(unlist(back), paste0(files, ".age.back"))
  expect_identical(unname(tools::md5sum(unlist(back))), unname(tools::md5sum(files)))
}

test_that("many files on many workers: parallel (PSOCK and fork) and future", {
  skip_on_cran()
  dir <- local_dir()
  id <- tw_keygen()
  key <- file.path(dir, "key.txt")
  tw_write_identity(id, key)
  team <- file.path(dir, "team.txt")
  writeLines(tw_recipients(id), team)
  files <- worker_files(dir)

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  parallel::clusterEvalQ(cl, library(tarnwell))
  sealed <- parallel::parLapply(cl, files, seal_one, recipients = team)
  back <- parallel::parLapply(cl, unlist(sealed), open_one, key = key)
  check_round_trip(files, sealed, back)
  expect_true(all(unlist(parallel::clusterEvalQ(cl, getOption("tarnwell.threads"))) == 1))
  # An identity object sent to a worker arrives without its keys, and
  # says what to do.
  err <- parallel::clusterCall(cl, function(id, x) {
    tryCatch(tw_decrypt(x, id), error = conditionMessage)
  }, id, tw_encrypt("x", id))
  expect_match(err[[1]], "^identity came back from serialisation .* give workers the key file's path$")
  unlink(unlist(back))

  if (.Platform$OS.type == "unix" && !under_valgrind()) {
    back <- parallel::mclapply(unlist(sealed), open_one, key = key, mc.cores = 2)
    check_round_trip(files, sealed, back)
    unlink(c(unlist(sealed), unlist(back)))
    sealed <- parallel::mclapply(files, seal_one, recipients = team, mc.cores = 2)
    back <- lapply(unlist(sealed), open_one, key = key)
    check_round_trip(files, sealed, back)
  }
  unlink(c(unlist(sealed), unlist(back)))

  skip_if_not_installed("future.apply")
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE)
  sealed <- future.apply::future_lapply(files, seal_one, recipients = team)
  back <- future.apply::future_lapply(unlist(sealed), open_one, key = key)
  check_round_trip(files, sealed, back)
  unlink(c(unlist(sealed), unlist(back)))

  future::plan(future::multisession, workers = 2)
  sealed <- future.apply::future_lapply(files, seal_one, recipients = team)
  back <- future.apply::future_lapply(unlist(sealed), open_one, key = key)
  check_round_trip(files, sealed, back)
})
