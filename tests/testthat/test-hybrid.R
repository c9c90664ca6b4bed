# Hybrid post-quantum keys (ML-KEM-768 + X25519) through the exported
# functions, beside X25519 keys.

test_that("tw_keygen() makes a hybrid key by default, X25519 with pq = FALSE", {
  pq <- tw_keygen()
  r <- tw_recipients(pq)
  expect_identical(nchar(r), 1959L)
  expect_true(startsWith(r, "age1pq1"))
  expect_identical(nchar(tw_recipients(tw_keygen(pq = FALSE))), 62L)
  expect_false(identical(tw_recipients(tw_keygen(pq = TRUE)), r))
  for (bad in list("yes", 1, c(TRUE, TRUE), NULL, NA)) {
    expect_tw_error(tw_keygen(pq = bad), "identity", "pq must be TRUE or FALSE")
  }
})

test_that("identities print short hybrid recipients and never a secret", {
  x <- new_key()
  pq <- new_key(pq = TRUE)
  id <- tw_identity(c(x$secret, pq$secret))
  shown <- c(capture.output(print(id)), format(id), capture.output(str(id)))
  expect_identical(format(id), c(
    "<tarnwell_identity: 2 keys>", paste0("  ", x$recipient),
    paste0("  ", substr(pq$recipient, 1, 24), "...", substring(pq$recipient, 1952),
           " (post-quantum)")))
  expect_true(all(nchar(shown) < 80))
  expect_false(any(grepl("SECRET-KEY", shown, ignore.case = TRUE)))
  expect_identical(as.character(id), c(x$recipient, pq$recipient))
})

test_that("key files keep the order of mixed identities and read back", {
  dir <- local_dir()
  a <- new_key()
  b <- new_key(pq = TRUE)
  c <- new_key()
  id <- tw_identity(c(a$secret, b$secret, c$secret))
  path <- file.path(dir, "keys")
  tw_write_identity(id, path)
  lines <- readLines(path)
  expect_length(lines, 9)
  expect_identical(lines[c(3, 6, 9)], c(a$secret, b$secret, c$secret))
  expect_identical(nchar(b$secret), 77L)
  expect_true(startsWith(b$secret, "AGE-SECRET-KEY-PQ-1"))
  expect_identical(sub("^# public key: ", "", lines[c(2, 5, 8)]),
                   c(a$recipient, b$recipient, c$recipient))
  expect_identical(tw_recipients(path), c(a$recipient, b$recipient, c$recipient))
  # The created text has the same limit for both types.
  h <- b$handle
  expect_identical(rt("age_c_identity_write", h, file.path(dir, "k99"), strrep("c", 99), FALSE),
                   list("", TRUE))
  expect_identical(rt("age_c_identity_write", h, file.path(dir, "k100"), strrep("c", 100), FALSE),
                   failure("io", "failed to write key file"))
  expect_identical(dir_names(dir), c("k99", "keys"))
})

test_that("hybrid files round trip through every API; identities try their own type", {
  dir <- local_dir()
  pq <- tw_keygen(pq = TRUE)
  pq2 <- tw_keygen(pq = TRUE)
  x <- tw_keygen(pq = FALSE)
  both <- tw_identity(c(new_key()$secret, new_key(pq = TRUE)$secret))
  text <- "post-quantum \u2603"
  for (armor in c(FALSE, TRUE)) {
    ct <- tw_encrypt(text, list(pq, tw_recipients(pq2)), armor = armor)
    expect_identical(tw_decrypt(ct, pq, as = "text"), text)
    expect_identical(tw_decrypt(ct, pq2, as = "text"), text)
    expect_tw_error(tw_decrypt(ct, x), "decrypt", "no identity matched any of the recipients")
    expect_tw_error(tw_decrypt(ct, both), "decrypt", "no identity matched any of the recipients")
  }
  # An identity with keys of both types opens files of either type.
  mixed <- tw_identity(c(tw_write_identity(x, file.path(dir, "x.key")),
                         tw_write_identity(pq, file.path(dir, "pq.key"))))
  expect_identical(tw_decrypt(tw_encrypt("a", x), mixed, as = "text"), "a")
  expect_identical(tw_decrypt(tw_encrypt("b", pq), mixed, as = "text"), "b")

  plain <- file.path(dir, "plain")
  writeBin(as.raw(seq_len(70000) %% 256), plain)
  for (armor in c(FALSE, TRUE)) {
    sealed <- tw_encrypt_file(plain, file.path(dir, paste0("sealed", armor)), recipients = pq,
                              armor = armor)
    back <- tw_decrypt_file(sealed, file.path(dir, paste0("back", armor)), identity = pq)
    expect_identical(read_all(back), read_all(plain))
  }
  rds <- file.path(dir, "obj.rds.age")
  tw_save_rds(mtcars, rds, recipients = pq)
  expect_identical(tw_read_rds(rds, identity = file.path(dir, "pq.key")), mtcars)
})

test_that("hybrid recipients mixed with X25519 ones are refused before any work", {
  dir <- local_dir()
  pq <- tw_keygen(pq = TRUE)
  x <- tw_keygen(pq = FALSE)
  plain <- file.path(dir, "plain")
  write_bytes(plain, "data")
  # The refusal names which entries are hybrid and which X25519.
  named_mix <- function(hybrid, x25519) {
    sprintf(paste("hybrid post-quantum recipients (%s) cannot be mixed with X25519 recipients",
                  "(%s): the file would be no stronger than X25519"), hybrid, x25519)
  }
  cases <- list(list(list(pq, x), named_mix("recipients[[1]]", "recipients[[2]]")),
                list(c(tw_recipients(x), tw_recipients(pq)), named_mix("recipients[2]", "recipients[1]")),
                list(list(x, c(tw_recipients(pq), tw_recipients(x)), tw_keygen(pq = TRUE)),
                     named_mix("recipients[[2]][1], recipients[[3]]", "recipients[[1]]")))
  for (case in cases) {
    expect_tw_error(tw_encrypt("x", case[[1]]), "recipient", case[[2]])
    expect_tw_error(tw_encrypt_file(plain, file.path(dir, "out"), recipients = case[[1]]),
                    "recipient", case[[2]])
    expect_tw_error(tw_save_rds(1, file.path(dir, "out.rds"), recipients = case[[1]]),
                    "recipient", case[[2]])
  }
  expect_identical(dir_names(dir), "plain")
  # Damaged strings are named as such, not as a mix.
  r <- tw_recipients(pq)
  bad_sum <- paste0(substr(r, 1, 1958), if (endsWith(r, "q")) "p" else "q")
  expect_tw_error(tw_encrypt("x", c(tw_recipients(x), bad_sum)), "recipient",
                  "recipients[2]: invalid recipient")
  expect_tw_error(tw_encrypt("x", substr(r, 1, 1958)), "recipient", "recipients: invalid recipient")
  expect_tw_error(tw_encrypt("x", toupper(r)), "recipient", "recipients: invalid recipient")
})
