# The exported R functions.

test_that("identity objects show recipient strings and never a secret", {
  k <- new_key()
  id <- tw_identity(k$secret)
  expect_s3_class(id, "tarnwell_identity")
  shown <- c(capture.output(print(id)), capture.output(str(id)), format(id),
             as.character(id), capture.output(print(unclass(id))), toString(id))
  expect_false(any(grepl("AGE-SECRET-KEY", shown, ignore.case = TRUE)))
  expect_true(any(grepl(k$recipient, capture.output(print(id)), fixed = TRUE)))
  expect_identical(as.character(id), k$recipient)
  expect_identical(tw_recipients(id), k$recipient)

  rt("age_c_identity_free", id$handle)
  expect_identical(capture.output(print(id)), "<tarnwell_identity: freed>")
  expect_tw_error(tw_recipients(id), "identity", "identity has been freed")
})

test_that("tw_identity reads strings and key files, with ~ expanded", {
  dir <- local_dir()
  a <- tw_keygen()
  b <- new_key()
  tw_write_identity(a, file.path(dir, "a.txt"))
  old <- Sys.getenv("HOME")
  on.exit(Sys.setenv(HOME = old), add = TRUE)
  Sys.setenv(HOME = dir)
  id <- tw_identity(c("~/a.txt", b$secret))
  expect_identical(tw_recipients(id), c(tw_recipients(a), b$recipient))
  expect_identical(tw_recipients(file.path(dir, "a.txt")), tw_recipients(a))

  expect_tw_error(tw_identity(1), "identity",
                  "identities must be identity objects, identity strings or key file paths")
  expect_tw_error(tw_identity(character()), "identity", "no identities supplied")
  expect_tw_error(tw_identity(NA_character_), "identity", "invalid identity string")
  expect_tw_error(tw_identity(paste0(b$secret, "\n")), "identity", "failed to parse identity")
  expect_tw_error(tw_identity("~/none.txt"), "identity",
                  "x is neither an identity string nor the path of an existing key file")
  expect_tw_error(tw_recipients(list()), "identity", "no identities supplied")
  expect_tw_error(tw_recipients(2), "identity", paste(
    "identity must be an identity object, identity strings, key file paths, or a list of these"))
})

test_that("tw_write_identity writes a dated, private key file", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "key.txt")
  expect_invisible(tw_write_identity(id, path))
  lines <- readLines(path)
  expect_match(lines[1], "^# created: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")
  expect_identical(lines[2], paste("# public key:", tw_recipients(id)))
  expect_identical(as.character(file.info(path)$mode), "600")
  expect_tw_error(tw_write_identity(id, path), "io", named("output already exists", path))
  expect_identical(tw_write_identity(tw_keygen(), path, overwrite = TRUE), path)
  expect_false(identical(readLines(path)[2], lines[2]))
  expect_tw_error(tw_write_identity(id, NA), "io", "path must be a single file path")
  expect_tw_error(tw_write_identity(id, c("a", "b")), "io", "path must be a single file path")
})

test_that("tw_encrypt and tw_decrypt: raw, text, armor, recipients in all forms", {
  a <- tw_keygen()
  b <- tw_keygen()
  text <- "caf\u00e9 \u2603"
  for (recipients in list(a, tw_recipients(a), list(a, tw_recipients(b)), c(x = tw_recipients(a)))) {
    ct <- tw_encrypt(text, recipients)
    expect_type(ct, "raw")
    expect_identical(tw_decrypt(ct, a, as = "text"), text)
  }
  expect_identical(tw_decrypt(tw_encrypt(text, list(a, b)), b, as = "text"), text)
  expect_identical(charToRaw(tw_decrypt(tw_encrypt(text, a), a, as = "text")),
                   charToRaw(enc2utf8(text)))
  expect_identical(tw_decrypt(tw_encrypt(raw(0), a), a), raw(0))
  expect_identical(tw_decrypt(tw_encrypt("", a), a, as = "text"), "")

  armored <- tw_encrypt(text, a, armor = TRUE)
  expect_type(armored, "character")
  expect_length(armored, 1)
  expect_match(armored, "^-----BEGIN AGE ENCRYPTED FILE-----\n")
  expect_match(armored, "\n-----END AGE ENCRYPTED FILE-----$")
  lines <- strsplit(armored, "\n")[[1]]
  for (form in list(armored, paste0(armored, "\n"), lines, charToRaw(paste0(armored, "\n")))) {
    expect_identical(tw_decrypt(form, a, as = "text"), text)
  }
  # The identity may also be given as identity strings or key files.
  path <- tempfile()
  on.exit(unlink(path))
  tw_write_identity(a, path)
  expect_identical(tw_decrypt(armored, path, as = "text"), text)
  expect_type(tw_encrypt("x", a, armor = NA), "raw")
})

test_that("argument and library failures raise classed conditions", {
  a <- tw_keygen()
  ct <- tw_encrypt("x", a)
  expect_tw_error(tw_encrypt(1:3, a), "encrypt", "x must be a raw vector or a single string")
  expect_tw_error(tw_encrypt(c("a", "b"), a), "encrypt",
                  "x must be a raw vector or a single string")
  expect_tw_error(tw_encrypt(NA_character_, a), "encrypt",
                  "x must be a raw vector or a single string")
  expect_tw_error(tw_encrypt("x"), "encrypt", "supply exactly one of recipients and passphrase")
  expect_tw_error(tw_encrypt("x", a, passphrase = "p"), "encrypt",
                  "supply exactly one of recipients and passphrase")
  expect_tw_error(tw_encrypt("x", 42), "recipient",
                  "recipients must be recipient strings, identities or file paths")
  expect_tw_error(tw_encrypt("x", character()), "recipient", "no recipients supplied")
  expect_tw_error(tw_encrypt("x", list()), "recipient", "no recipients supplied")
  expect_tw_error(tw_encrypt("x", "age1xyz"), "recipient", "recipients: invalid recipient")
  expect_tw_error(tw_decrypt(1, a), "decrypt", "x must be a raw vector or armored text")
  expect_tw_error(tw_decrypt(ct), "decrypt", "supply exactly one of identity and passphrase")
  expect_tw_error(tw_decrypt(ct, tw_keygen()), "decrypt",
                  "no identity matched any of the recipients")
  expect_tw_error(tw_decrypt(ct, passphrase = "p"), "decrypt",
                  "the file is encrypted to recipients, not to a passphrase: use identity = instead of passphrase =")
  expect_tw_error(tw_decrypt(c("-----BEGIN AGE ENCRYPTED FILE-----", "AAA"), a), "decrypt",
                  "error parsing header: armor format error")
  expect_tw_error(tw_decrypt(tw_encrypt(as.raw(c(65, 0, 66)), a), a, as = "text"), "decrypt",
                  "the plaintext contains a NUL byte; use as = \"raw\"")
  expect_tw_error(tw_decrypt(tw_encrypt(as.raw(0xff), a), a, as = "text"), "decrypt",
                  "the plaintext is not valid UTF-8; use as = \"raw\"")
  err <- expect_tw_error(tw_decrypt(ct, tw_keygen()), "decrypt",
                         "no identity matched any of the recipients")
  expect_identical(err$call[[1]], quote(tw_decrypt))
})

test_that("passphrases: strings, work factors, and asking only when interactive", {
  ct <- tw_encrypt("secret", passphrase = "pw", work_factor = 2)
  expect_identical(tw_decrypt(ct, passphrase = "pw", as = "text"), "secret")
  expect_tw_error(tw_decrypt(ct, passphrase = "wrong"), "decrypt", "incorrect passphrase")
  for (wf in list(1, 23, NA, 2.5, 1e10, -1)) {
    expect_tw_error(tw_encrypt("x", passphrase = "pw", work_factor = wf), "encrypt",
                    "scrypt work factor out of range")
  }
  expect_identical(tarnwell:::check_work_factor(22), 22L)
  expect_tw_error(tw_encrypt("x", passphrase = "pw", work_factor = "18"), "encrypt",
                  "work_factor must be a single number")
  expect_tw_error(tw_encrypt("x", passphrase = ""), "encrypt", "passphrase must not be empty")
  expect_tw_error(tw_encrypt("x", passphrase = NA_character_), "encrypt",
                  "passphrase must be a single string, or TRUE to ask for it")
  expect_tw_error(tw_decrypt(ct, passphrase = c("a", "b")), "decrypt",
                  "passphrase must be a single string, or TRUE to ask for it")
  # A Latin-1 passphrase is used as its UTF-8 bytes.
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(tw_decrypt(tw_encrypt("y", passphrase = latin1, work_factor = 2),
                              passphrase = "caf\u00e9", as = "text"), "y")

  local_replace("is_interactive", function() FALSE)
  expect_tw_error(tw_encrypt("x", passphrase = TRUE), "encrypt",
                  "passphrase = TRUE needs an interactive session; pass the passphrase as a string")
  expect_tw_error(tw_decrypt(ct, passphrase = TRUE), "decrypt",
                  "passphrase = TRUE needs an interactive session; pass the passphrase as a string")

  answers <- character()
  local_replace("is_interactive", function() TRUE)
  local_replace("ask_passphrase", function(prompt) {
    answer <- answers[1]
    answers <<- answers[-1]
    if (is.na(answer)) NULL else answer
  })
  answers <- c("typed", "typed")
  typed <- tw_encrypt("z", passphrase = TRUE, work_factor = 2)
  answers <- "typed"
  expect_identical(tw_decrypt(typed, passphrase = TRUE, as = "text"), "z")
  answers <- c("one", "two")
  expect_tw_error(tw_encrypt("z", passphrase = TRUE, work_factor = 2), "encrypt",
                  "passphrases do not match")
  answers <- NA_character_
  expect_tw_error(tw_decrypt(typed, passphrase = TRUE), "decrypt", "no passphrase entered")
  # Bad arguments are refused before anyone is asked.
  answers <- c("never", "asked")
  expect_tw_error(tw_encrypt("z", passphrase = TRUE, work_factor = 30), "encrypt",
                  "scrypt work factor out of range")
  expect_identical(answers, c("never", "asked"))
})

test_that("the default work factor is 18", {
  # The one test that pays for scrypt at the default cost (256 MiB).
  skip_if_slow_off()
  ct <- tw_encrypt(raw(0), passphrase = "pw")
  header <- strsplit(rawToChar(ct[1:(grepRaw("\n---", ct, fixed = TRUE))]), "\n")[[1]]
  expect_match(header[2], "^-> scrypt [A-Za-z0-9+/]{22} 18$")
  expect_identical(tw_decrypt(ct, passphrase = "pw"), raw(0))
})

test_that("tw_encrypt_file and tw_decrypt_file", {
  dir <- local_dir()
  id <- tw_keygen()
  plain <- file.path(dir, "data.csv")
  write.csv(iris, plain, row.names = FALSE)
  sealed <- paste0(plain, ".age")
  expect_identical(withVisible(tw_encrypt_file(plain, recipients = id)),
                   list(value = sealed, visible = FALSE))
  expect_identical(as.character(file.info(sealed)$mode), shared_mode())
  back <- file.path(dir, "back.csv")
  expect_invisible(tw_decrypt_file(sealed, back, identity = id))
  expect_identical(readLines(back), readLines(plain))

  expect_tw_error(tw_encrypt_file(plain, recipients = id), "io",
                  named("output already exists", sealed))
  tw_encrypt_file(plain, recipients = id, armor = TRUE, overwrite = TRUE)
  expect_identical(readLines(sealed, 1), "-----BEGIN AGE ENCRYPTED FILE-----")
  expect_tw_error(tw_decrypt_file(sealed, back, identity = id), "io",
                  named("output already exists", back))
  tw_decrypt_file(sealed, back, identity = id, overwrite = TRUE)
  expect_identical(readLines(back), readLines(plain))

  locked <- file.path(dir, "locked")
  tw_encrypt_file(plain, locked, passphrase = "pw", work_factor = 2)
  unlink(back)
  tw_decrypt_file(locked, back, passphrase = "pw")
  expect_identical(readLines(back), readLines(plain))

  expect_tw_error(tw_encrypt_file(file.path(dir, "none"), recipients = id), "io",
                  named("No such file or directory", file.path(dir, "none")))
  expect_tw_error(tw_decrypt_file(sealed, file.path(dir, "no", "x"), identity = id), "io",
                  named("No such file or directory", file.path(dir, "no", "x")))
  expect_tw_error(tw_decrypt_file(locked, file.path(dir, "y"), identity = id), "decrypt",
                  "the file is encrypted to a passphrase: use passphrase = instead of identity =")
  expect_tw_error(tw_encrypt_file(NA, recipients = id), "io", "input must be a single file path")
  expect_tw_error(tw_decrypt_file(sealed, "", identity = id), "io",
                  "output must be a single file path")
  expect_identical(dir_names(dir), c("back.csv", "data.csv", "data.csv.age", "locked"))
})

test_that("tw_save_rds and tw_read_rds", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "frame.rds.age")
  frame <- data.frame(x = 1:3, y = c("a", "b", NA), stringsAsFactors = TRUE)
  expect_identical(withVisible(tw_save_rds(frame, path, recipients = id)),
                   list(value = path, visible = FALSE))
  expect_identical(as.character(file.info(path)$mode), shared_mode())
  expect_identical(tw_read_rds(path, identity = id), frame)
  # The plaintext is what saveRDS() writes: the object's XDR
  # serialisation, version 3, gzip-compressed.
  plain <- file.path(dir, "frame.rds")
  saveRDS(frame, plain)
  expect_identical(tw_decrypt(readBin(path, "raw", 1e6), id), readBin(plain, "raw", 1e6))
  unlink(plain)

  before <- readBin(path, "raw", 1e6)
  expect_tw_error(tw_save_rds(1, path, recipients = id), "io", named("output already exists", path))
  expect_identical(readBin(path, "raw", 1e6), before)
  tw_save_rds(list(a = 1), path, passphrase = "pw", work_factor = 2, armor = TRUE,
              overwrite = TRUE)
  expect_identical(readLines(path, 1), "-----BEGIN AGE ENCRYPTED FILE-----")
  expect_identical(tw_read_rds(path, passphrase = "pw"), list(a = 1))
  expect_identical(dir_names(dir), "frame.rds.age")

  expect_tw_error(tw_read_rds(file.path(dir, "none"), identity = id), "io",
                  named("No such file or directory", file.path(dir, "none")))
  expect_tw_error(tw_save_rds(1, file.path(dir, "no", "x"), recipients = id), "io",
                  named("No such file or directory", file.path(dir, "no", "x")))
  expect_tw_error(tw_save_rds(1, file.path(dir, "x")), "encrypt",
                  "supply exactly one of recipients and passphrase")
  expect_identical(dir_names(dir), "frame.rds.age")
})

test_that("what users expect: default output, identity lists, each recipient once, work_factor", {
  dir <- local_dir()
  a <- tw_keygen(pq = FALSE)
  b <- tw_keygen(pq = FALSE)
  plain <- file.path(dir, "data.csv")
  writeLines("x,y", plain)
  sealed <- tw_encrypt_file(plain, recipients = a)
  unlink(plain)
  # The input without ".age"; an input without it needs output =.
  expect_identical(tw_decrypt_file(sealed, identity = a), plain)
  expect_identical(readLines(plain), "x,y")
  expect_tw_error(tw_decrypt_file(sealed, identity = a), "io", named("output already exists", plain))
  file.copy(sealed, file.path(dir, "data"))
  expect_tw_error(tw_decrypt_file(file.path(dir, "data"), identity = a), "io",
                  "input does not end in \".age\": give output =")
  file.copy(sealed, file.path(dir, ".age"))
  expect_tw_error(tw_decrypt_file(file.path(dir, ".age"), identity = a), "io",
                  "input does not end in \".age\": give output =")

  # identity = takes a list, as recipients = does: every key is tried.
  to_b <- tw_encrypt("for b", b)
  for (identity in list(list(a, b), list(list(a), b), list(b, a))) {
    expect_identical(tw_decrypt(to_b, identity, as = "text"), "for b")
  }
  key_b <- file.path(dir, "b.key")
  tw_write_identity(b, key_b)
  both <- tw_identity(list(a, key_b))
  expect_identical(tw_recipients(both), c(tw_recipients(a), tw_recipients(b)))
  expect_identical(tw_read_rds(tw_save_rds(1:3, file.path(dir, "x.rds.age"), recipients = b),
                               identity = list(a, key_b)), 1:3)

  # A key given more than once is one stanza.
  twice <- tw_encrypt("x", list(a, tw_recipients(a), b, key_b))
  expect_identical(nrow(tw_inspect(twice)$stanzas), 2L)

  # work_factor belongs to passphrases.
  wf <- "work_factor applies to a passphrase only, not to recipients"
  expect_tw_error(tw_encrypt("x", a, work_factor = 10), "encrypt", wf)
  expect_tw_error(tw_encrypt_file(plain, file.path(dir, "o.age"), recipients = a, work_factor = 18),
                  "encrypt", wf)
  expect_tw_error(tw_save_rds(1, file.path(dir, "o.rds"), recipients = a, work_factor = 10),
                  "encrypt", wf)
  expect_tw_error(tw_write_identity(a, file.path(dir, "k"), work_factor = 10), "encrypt",
                  "work_factor applies to a passphrase only")
  expect_false(any(file.exists(file.path(dir, c("o.age", "o.rds", "k")))))
})
