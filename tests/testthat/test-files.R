# File-path encryption and decryption (the native routines).

enc_path <- function(input, output, recipients, armor = FALSE, overwrite = FALSE)
  rt("age_c_encrypt_path", input, output, recipients, armor, overwrite)
dec_path <- function(input, output, h, overwrite = FALSE)
  rt("age_c_decrypt_path", input, output, h, overwrite)
enc_path_pw <- function(input, output, pw, armor = FALSE, wf = 2L, overwrite = FALSE)
  rt("age_c_encrypt_path_passphrase", input, output, pw, armor, wf, overwrite)
dec_path_pw <- function(input, output, pw, overwrite = FALSE)
  rt("age_c_decrypt_path_passphrase", input, output, pw, overwrite)

ok <- list("", TRUE)

test_that("more recipients than age readers accept are refused before any work", {
  dir <- local_dir()
  input <- file.path(dir, "in")
  writeBin(charToRaw("x"), input)
  output <- file.path(dir, "out.age")
  too_many <- rep(new_key()$recipient, 1025)
  msg <- "too many recipients: at most 1024, the most that age readers accept"
  expect_identical(rt("age_c_encrypt", charToRaw("x"), too_many, FALSE), failure("encrypt", msg))
  expect_identical(enc_path(input, output, too_many), failure("encrypt", msg))
  expect_identical(dir_names(dir), "in")
  # Refused before the recipient strings are read.
  expect_identical(enc_path(input, output, c(too_many, "not a recipient")), failure("encrypt", msg))
  expect_identical(enc_path(input, output, too_many[-1])[[1]], "")
})

test_that("files round trip, plain and armored; ciphertext has the umask's mode, plaintext 0600", {
  dir <- local_dir()
  k <- new_key()
  plain <- file.path(dir, "plain")
  for (size in c(0, 1, 65536, 150001)) {
    x <- as.raw(seq_len(size) %% 253)
    writeBin(x, plain)
    for (armor in c(FALSE, TRUE)) {
      sealed <- file.path(dir, "sealed")
      back <- file.path(dir, "back")
      expect_identical(enc_path(plain, sealed, k$recipient, armor), ok)
      expect_identical(as.character(file.info(sealed)$mode), shared_mode())
      expect_identical(startsWith(rawToChar(read_all(sealed)[1:5]), "-----"), armor)
      expect_identical(dec_path(sealed, back, k$handle), ok)
      expect_identical(read_all(back), x)
      expect_identical(as.character(file.info(back)$mode), "600")
      unlink(c(sealed, back))

      expect_identical(enc_path_pw(plain, sealed, "pw", armor), ok)
      expect_identical(dec_path_pw(sealed, back, "pw"), ok)
      expect_identical(read_all(back), x)
      expect_identical(read_all(plain), x)
      unlink(c(sealed, back))
    }
  }
  expect_identical(dir_names(dir), "plain")
})

test_that("failure table of the file routines; no temporary file remains", {
  dir <- local_dir()
  k <- new_key()
  plain <- file.path(dir, "plain")
  sealed <- file.path(dir, "sealed")
  pw_sealed <- file.path(dir, "pw_sealed")
  write_bytes(plain, "some text")
  enc_path(plain, sealed, k$recipient)
  enc_path_pw(plain, pw_sealed, "pw")
  out <- file.path(dir, "out")
  missing <- file.path(dir, "missing")
  nodir <- file.path(dir, "no", "out")
  expect_pairs(list(
    "missing input" = list(enc_path(missing, out, k$recipient), "io",
                           named("No such file or directory", missing)),
    "missing output directory" = list(enc_path(plain, nodir, k$recipient), "io",
                                      named("No such file or directory", nodir)),
    "pw missing input" = list(enc_path_pw(missing, out, "pw"), "io",
                              named("No such file or directory", missing)),
    "decrypt missing input" = list(dec_path(missing, out, k$handle), "io",
                                   named("No such file or directory", missing)),
    "decrypt missing output directory" = list(dec_path(sealed, nodir, k$handle), "io",
                                              named("No such file or directory", nodir)),
    "pw decrypt missing input" = list(dec_path_pw(missing, out, "pw"), "io",
                                      named("No such file or directory", missing)),
    "recipients a list" = list(enc_path(plain, out, list(k$recipient)), "recipient",
                               "recipients must be a character vector"),
    "no recipients" = list(enc_path(plain, out, character()), "recipient",
                           "no recipients supplied"),
    "NA recipient" = list(enc_path(plain, out, NA_character_), "recipient",
                          "invalid recipient string"),
    "work factor 1" = list(enc_path_pw(plain, out, "pw", wf = 1L), "encrypt",
                           "scrypt work factor out of range"),
    "work factor 23" = list(enc_path_pw(plain, out, "pw", wf = 23L), "encrypt",
                            "scrypt work factor out of range"),
    "work factor NA" = list(enc_path_pw(plain, out, "pw", wf = NA), "encrypt",
                            "scrypt work factor out of range"),
    # 22 passes the range check: the failure comes from the input, before
    # any scrypt work.
    "work factor 22" = list(enc_path_pw(missing, out, "pw", wf = 22L), "io",
                            named("No such file or directory", missing)),
    "input NA" = list(enc_path(NA_character_, out, k$recipient), "io",
                      "input path must be a non-NA string"),
    "output NA" = list(enc_path(plain, NA_character_, k$recipient), "io",
                       "output path must be a non-NA string"),
    "input a number" = list(dec_path(1, out, k$handle), "io",
                            "input path must be a non-NA string"),
    "output NULL" = list(dec_path(sealed, NULL, k$handle), "io",
                         "output path must be a non-NA string"),
    "pw input empty vector" = list(enc_path_pw(character(), out, "pw"), "io",
                                   "input path must be a non-NA string"),
    "pw decrypt output NA" = list(dec_path_pw(pw_sealed, NA_character_, "pw"), "io",
                                  "output path must be a non-NA string"),
    "passphrase NA" = list(enc_path_pw(plain, out, NA_character_), "encrypt",
                           "passphrase must be a non-NA string"),
    "decrypt passphrase a number" = list(dec_path_pw(pw_sealed, out, 1), "decrypt",
                                         "passphrase must be a non-NA string"),
    "wrong identity" = list(dec_path(sealed, out, new_key()$handle), "decrypt",
                            "no identity matched any of the recipients"),
    "wrong passphrase" = list(dec_path_pw(pw_sealed, out, "wp"), "decrypt",
                              "incorrect passphrase"),
    "plaintext as ciphertext" = list(dec_path(plain, out, k$handle), "decrypt",
                                     "error parsing header: invalid version line"),
    # The input's failure, not one of encryption or decryption.
    "input a directory" = list(enc_path(dir, out, k$recipient), "io",
                               named("Is a directory", dir)),
    "decrypt input a directory" = list(dec_path(dir, out, k$handle), "io",
                                       named("Is a directory", dir))
  ))
  expect_identical(dir_names(dir), c("plain", "pw_sealed", "sealed"))
})

test_that("an existing output is refused unchanged, or replaced when asked", {
  dir <- local_dir()
  k <- new_key()
  plain <- file.path(dir, "plain")
  out <- file.path(dir, "out")
  write_bytes(plain, "new content")
  write_bytes(out, "old content")
  for (overwrite in list(FALSE, NA)) {
    expect_identical(enc_path(plain, out, k$recipient, overwrite = overwrite),
                     failure("io", named("output already exists", out)))
    expect_identical(enc_path_pw(plain, out, "pw", overwrite = overwrite),
                     failure("io", named("output already exists", out)))
  }
  expect_identical(rawToChar(read_all(out)), "old content")
  expect_identical(dir_names(dir), c("out", "plain"))

  expect_identical(enc_path(plain, out, k$recipient, overwrite = TRUE), ok)
  back <- file.path(dir, "back")
  write_bytes(back, "old")
  expect_identical(dec_path(out, back, k$handle),
                   failure("io", named("output already exists", back)))
  expect_identical(dec_path(out, back, k$handle, overwrite = TRUE), ok)
  expect_identical(rawToChar(read_all(back)), "new content")
  expect_identical(dir_names(dir), c("back", "out", "plain"))
})

test_that("output equal to input: refused, or replaced after reading", {
  dir <- local_dir()
  k <- new_key()
  path <- file.path(dir, "file")
  write_bytes(path, "content")
  expect_identical(enc_path(path, path, k$recipient),
                   failure("io", named("output already exists", path)))
  expect_identical(rawToChar(read_all(path)), "content")
  expect_identical(enc_path(path, path, k$recipient, overwrite = TRUE), ok)
  expect_identical(rt("age_c_decrypt", read_all(path), k$handle), list("", charToRaw("content")))
  expect_identical(dec_path(path, path, k$handle, overwrite = TRUE), ok)
  expect_identical(rawToChar(read_all(path)), "content")
  expect_identical(dir_names(dir), "file")
})
