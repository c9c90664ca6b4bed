# The registered routines as R sees them: registration, result pairs and
# identity handles.

routine <- function(name) get(name, envir = asNamespace("tarnwell"))

test_that("routines are reachable through their registered symbols only", {
  keygen <- routine("age_c_keygen")
  expect_s3_class(keygen, "CallRoutine")
  pair <- .Call(keygen)
  expect_identical(pair[[1]], "")
  expect_identical(typeof(pair[[2]]), "externalptr")
  expect_error(.Call("age_c_keygen", PACKAGE = "tarnwell"))
})

test_that("the thirteen routines keep their order and arities; later ones follow", {
  table <- getDLLRegisteredRoutines("tarnwell")$.Call
  expect_identical(vapply(table, function(r) r$numParameters, 1L), c(
    age_c_keygen = 0L, age_c_identity_parse = 2L, age_c_identity_pubkeys = 1L,
    age_c_identity_write = 4L, age_c_identity_free = 1L, age_c_encrypt = 3L,
    age_c_decrypt = 2L, age_c_encrypt_path = 5L, age_c_decrypt_path = 4L,
    age_c_encrypt_passphrase = 4L, age_c_decrypt_passphrase = 2L,
    age_c_encrypt_path_passphrase = 6L, age_c_decrypt_path_passphrase = 4L,
    age_c_write_raw = 3L, age_c_keygen_pq = 0L, age_c_identity_parse_passphrase = 3L,
    age_c_identity_write_passphrase = 6L, age_c_recipients_read = 1L, age_c_inspect = 1L,
    age_c_threads = 1L, age_c_save_rds = 6L, age_c_save_rds_passphrase = 7L,
    age_c_read_rds = 2L, age_c_read_rds_passphrase = 2L, age_c_progress = 1L,
    age_c_identity_merge = 1L, age_c_recipient_check = 1L, age_c_identity_state = 1L,
    age_c_identity_export = 1L,
    age_c_conn_read = 4L, age_c_conn_write = 7L, age_c_conn_finish = 2L,
    age_c_unload = 0L))
})

test_that("freeing a handle twice, or freeing non-handles, is harmless", {
  free <- routine("age_c_identity_free")
  h <- .Call(routine("age_c_keygen"))[[2]]
  expect_null(.Call(free, h))
  expect_null(.Call(free, h))
  for (x in list("text", 1, NULL, new("externalptr"), list(h)))
    expect_null(.Call(free, x))
  rm(h)
  expect_no_error(gc())
})

test_that("a freed or foreign handle is refused by every routine that takes one", {
  h <- rt("age_c_keygen")[[2]]
  rt("age_c_identity_free", h)
  dir <- local_dir()
  plain <- file.path(dir, "plain")
  write_bytes(plain, "x")
  bad <- failure("identity", "invalid or freed identity")
  for (handle in list(h, new("externalptr"), "AGE-SECRET-KEY-1", NULL)) {
    expect_identical(rt("age_c_identity_pubkeys", handle), bad)
    expect_identical(rt("age_c_identity_write", handle, file.path(dir, "k"), "t", FALSE), bad)
    expect_identical(rt("age_c_decrypt", raw(10), handle), bad)
    expect_identical(rt("age_c_decrypt_path", plain, file.path(dir, "out"), handle, FALSE), bad)
  }
  expect_identical(dir_names(dir), "plain")
})

test_that("a handle lives while referenced and is released when collected", {
  h <- rt("age_c_keygen")[[2]]
  recipient <- recipient_of(h)
  invisible(gc())
  expect_identical(recipient_of(h), recipient)
  # An R finalizer keeps the collected pointer object itself, so we can
  # see that the library's finalizer released it (keys wiped and freed,
  # address cleared).
  kept <- new.env()
  reg.finalizer(h, function(x) kept$handle <- x)
  rm(h)
  invisible(gc())
  invisible(gc())
  expect_false(is.null(kept$handle))
  expect_identical(rt("age_c_identity_pubkeys", kept$handle),
                   failure("identity", "invalid or freed identity"))
})

test_that("after the namespace goes and the library is unloaded, nothing calls into it", {
  # Identities (more than the first stretch of the finalizer count), a
  # merged one, a reader and a writer open; then what pkgload does to
  # reload a package: unload the namespace, then the library. Collecting
  # the identities, R's exit, or closing the connections would have called
  # finalizers or callbacks of the unloaded library (a segfault).
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- run_r(c(
    sprintf("dir <- %s", deparse(dir)),
    "ids <- lapply(1:20, function(i) tw_keygen())",
    "both <- tw_identity(list(ids[[1]], ids[[2]]))",
    "src <- file.path(dir, 'a.age')",
    "writeBin(tw_encrypt(charToRaw('read before unload\\n'), ids[[1]]), src)",
    "rd <- tw_file(src, 'r', identity = ids[[1]])",
    "cat(readLines(rd, 1), '\\n')",
    "tw_write_identity(ids[[3]], file.path(dir, 'key.txt'))",
    "wr <- tw_file(file.path(dir, 'b.age'), 'w', recipients = ids[[3]])",
    "writeLines('written before unload', wr)",
    "lib <- dirname(system.file(package = 'tarnwell'))",
    "unloadNamespace('tarnwell')",
    "library.dynam.unload('tarnwell', file.path(lib, 'tarnwell'))",
    "cat(nrow(showConnections()), 'connections open\\n')",
    "rm(ids)",
    "invisible(gc())",
    "library(tarnwell)",
    "cat(tryCatch(tw_recipients(both), error = conditionMessage), '\\n')",
    "id <- tw_keygen()",
    "stopifnot(identical(tw_decrypt(tw_encrypt(as.raw(1:3), id), id), as.raw(1:3)))"
  ))
  expect_identical(trimws(out), c("read before unload", "0 connections open",
                                  "identity has been freed"))
  # The writer was closed as an unused one is: nothing of it is left.
  expect_false(file.exists(file.path(dir, "b.age")))
  expect_setequal(list.files(dir), c("a.age", "key.txt"))
})

test_that("two generated keys differ and a success pair has an empty kind", {
  a <- rt("age_c_keygen")
  b <- rt("age_c_keygen")
  expect_identical(a[[1]], "")
  expect_false(identical(recipient_of(a[[2]]), recipient_of(b[[2]])))
})
