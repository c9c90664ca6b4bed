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
