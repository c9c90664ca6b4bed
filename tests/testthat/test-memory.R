# In-memory encryption and decryption (the native routines).

enc <- function(data, recipients, armor = FALSE) rt("age_c_encrypt", data, recipients, armor)
dec <- function(data, h) rt("age_c_decrypt", data, h)
enc_pw <- function(data, pw, armor = FALSE, wf = 2L)
  rt("age_c_encrypt_passphrase", data, pw, armor, wf)
dec_pw <- function(data, pw) rt("age_c_decrypt_passphrase", data, pw)

armor_begin <- "-----BEGIN AGE ENCRYPTED FILE-----\n"

test_that("round trips for every length class, plain and armored", {
  k <- new_key()
  inputs <- list(raw(0), as.raw(0), charToRaw(armor_begin),
                 as.raw(seq_len(65535) %% 251), as.raw(seq_len(65536) %% 251),
                 as.raw(seq_len(65537) %% 251), as.raw(seq_len(200000) %% 7))
  for (x in inputs) {
    kept <- copy_raw(x)
    for (armor in c(FALSE, TRUE)) {
      ct <- enc(x, k$recipient, armor)
      expect_identical(ct[[1]], "")
      expect_identical(startsWith(rawToChar(ct[[2]][1:35]), armor_begin), armor)
      expect_identical(dec(ct[[2]], k$handle), list("", x))
      ct <- enc_pw(x, "pass word", armor)
      expect_identical(dec_pw(ct[[2]], "pass word"), list("", x))
    }
    expect_identical(x, kept)
  }
})

test_that("an empty plaintext to one recipient is 200 bytes", {
  ct <- enc(raw(0), new_key()$recipient)[[2]]
  expect_length(ct, 200)
  expect_identical(dec(ct, rt("age_c_keygen")[[2]]),
                   failure("decrypt", "no identity matched any of the recipients"))
})

test_that("several recipients, and identity lists matching late", {
  a <- new_key()
  b <- new_key()
  x <- charToRaw("to both")
  ct <- enc(x, c(a$recipient, b$recipient))[[2]]
  expect_identical(dec(ct, a$handle), list("", x))
  expect_identical(dec(ct, b$handle), list("", x))
  stranger <- new_key()
  both <- rt("age_c_identity_parse", c(stranger$secret, b$secret), c(FALSE, FALSE))[[2]]
  expect_identical(dec(ct, both), list("", x))
  # A recipient string is accepted in lower case only.
  expect_identical(enc(x, toupper(a$recipient)),
                   failure("recipient", "failed to parse recipient key"))
})

# ct with the first character of its header MAC changed to another valid
# Base64 character.
other_mac <- function(ct) {
  at <- grepRaw("\n--- ", ct, fixed = TRUE) + 5
  ct[at] <- if (ct[at] == charToRaw("A")) charToRaw("B") else charToRaw("A")
  ct
}

test_that("failure table of the in-memory routines", {
  k <- new_key()
  x <- charToRaw("data")
  pw_file <- enc_pw(x, "pw")[[2]]
  ct <- enc(x, k$recipient)[[2]]
  # The scrypt stanza's work factor raised to 23 (the header MAC no longer
  # matches, but the work factor is refused before any scrypt work).
  wf23 <- charToRaw(sub(" 2\n", " 23\n", rawToChar(pw_file[1:80]), fixed = TRUE))
  wf23 <- c(wf23, pw_file[81:length(pw_file)])
  bad_checksum <- paste0(substr(k$recipient, 1, 61),
                         if (endsWith(k$recipient, "q")) "p" else "q")
  expect_pairs(list(
    "recipients a list" = list(enc(x, list(k$recipient)), "recipient",
                               "recipients must be a character vector"),
    "recipients a number" = list(enc(x, 1), "recipient", "recipients must be a character vector"),
    "no recipients" = list(enc(x, character()), "recipient", "no recipients supplied"),
    "NA recipient" = list(enc(x, c(k$recipient, NA)), "recipient", "invalid recipient string"),
    "61 characters" = list(enc(x, substr(k$recipient, 1, 61)), "recipient",
                           "invalid recipient string"),
    "63 characters" = list(enc(x, paste0(k$recipient, "q")), "recipient",
                           "invalid recipient string"),
    "bad checksum" = list(enc(x, bad_checksum), "recipient", "failed to parse recipient key"),
    "data a string" = list(enc("data", k$recipient), "encrypt", "data must be a raw vector"),
    "data NULL" = list(enc(NULL, k$recipient), "encrypt", "data must be a raw vector"),
    "decrypt data integer" = list(dec(1:3, k$handle), "decrypt", "data must be a raw vector"),
    "pw data a string" = list(enc_pw("data", "pw"), "encrypt", "data must be a raw vector"),
    "pw decrypt data a string" = list(dec_pw("x", "pw"), "decrypt", "data must be a raw vector"),
    "work factor 1" = list(enc_pw(x, "pw", wf = 1L), "encrypt", "scrypt work factor out of range"),
    "work factor 23" = list(enc_pw(x, "pw", wf = 23L), "encrypt",
                            "scrypt work factor out of range"),
    "work factor NA" = list(enc_pw(x, "pw", wf = NA_integer_), "encrypt",
                            "scrypt work factor out of range"),
    "work factor raw" = list(enc_pw(x, "pw", wf = as.raw(10)), "encrypt",
                             "scrypt work factor out of range"),
    "passphrase NA" = list(enc_pw(x, NA_character_), "encrypt",
                           "passphrase must be a non-NA string"),
    "passphrase number" = list(enc_pw(x, 1), "encrypt", "passphrase must be a non-NA string"),
    "passphrase empty vector" = list(enc_pw(x, character()), "encrypt",
                                     "passphrase must be a non-NA string"),
    "decrypt passphrase NA" = list(dec_pw(pw_file, NA_character_), "decrypt",
                                   "passphrase must be a non-NA string"),
    "decrypt passphrase NULL" = list(dec_pw(pw_file, NULL), "decrypt",
                                     "passphrase must be a non-NA string"),
    "wrong identity" = list(dec(ct, new_key()$handle), "decrypt",
                            "no identity matched any of the recipients"),
    "identity on a passphrase file" = list(dec(pw_file, k$handle), "decrypt",
                                           "file is passphrase-encrypted; use the *_passphrase functions"),
    "passphrase on a recipient file" = list(dec_pw(ct, "pw"), "decrypt",
                                            "no scrypt recipient found (file is not passphrase-encrypted)"),
    "wrong passphrase" = list(dec_pw(pw_file, "wp"), "decrypt", "incorrect passphrase"),
    "work factor 23 in a file" = list(dec_pw(wf23, "pw"), "decrypt",
                                      "scrypt work factor is too large"),
    "different MAC" = list(dec(other_mac(ct), k$handle), "decrypt",
                           "failed to decrypt: bad header MAC"),
    "not an age file" = list(dec(charToRaw("hello"), k$handle), "decrypt",
                             "error parsing header: invalid version line")
  ))
  # After all those failures the streams are free again: more calls than
  # there are stream slots still succeed.
  for (i in 1:10) expect_identical(dec(ct, k$handle), list("", x))
})

test_that("work factors 2 and 22 pass the range check", {
  x <- charToRaw("x")
  expect_identical(dec_pw(enc_pw(x, "pw", wf = 2L)[[2]], "pw"), list("", x))
  # scrypt at 22 needs 4 GiB; a failure that is checked after the range
  # shows that 22 got through it without running scrypt.
  expect_identical(enc_pw(x, NA_character_, wf = 22L),
                   failure("encrypt", "passphrase must be a non-NA string"))
  expect_identical(enc_pw(x, NA_character_, wf = 22.9),
                   failure("encrypt", "passphrase must be a non-NA string"))
})

test_that("armor NA gives unarmored output, as FALSE does", {
  k <- new_key()
  for (ct in list(enc(raw(3), k$recipient, NA)[[2]], enc_pw(raw(3), "pw", NA)[[2]])) {
    expect_identical(rawToChar(ct[1:21]), "age-encryption.org/v1")
  }
})

test_that("an NA passphrase never stands in for the text \"NA\"", {
  ct <- enc_pw(charToRaw("x"), "NA")[[2]]
  expect_identical(dec_pw(ct, NA_character_),
                   failure("decrypt", "passphrase must be a non-NA string"))
})
