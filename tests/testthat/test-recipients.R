# Recipients files, and what recipients arguments take.

test_that("recipients files: what is read and what is refused", {
  dir <- local_dir()
  a <- new_key()
  b <- new_key()
  pq <- new_key(pq = TRUE)
  broken <- paste0(substr(a$recipient, 1, 61), if (endsWith(a$recipient, "q")) "p" else "q")
  cases <- list(
    # name = list(file content, expected recipients or failure message);
    # "\001" stands for a NUL byte.
    "comments, blank lines, CRLF and spaces" = list(
      paste0("# team\r\n\r\n  ", a$recipient, " \t\r\n#", b$recipient, "\n", pq$recipient),
      c(a$recipient, pq$recipient)),
    "in file order, duplicates kept" = list(paste(b$recipient, a$recipient, b$recipient, sep = "\n"),
                                           c(b$recipient, a$recipient, b$recipient)),
    "bad checksum" = list(paste0("# x\n", a$recipient, "\n", broken, "\n"),
                          "recipients file line 3: invalid recipient"),
    "upper case" = list(toupper(a$recipient), "recipients file line 1: invalid recipient"),
    "hybrid cut short" = list(substr(pq$recipient, 1, 1958),
                              "recipients file line 1: invalid recipient"),
    "two on one line" = list(paste(a$recipient, b$recipient),
                             "recipients file line 1: invalid recipient"),
    "SSH key" = list(paste0(a$recipient, "\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIx me@host\n"),
                     "recipients file line 2: SSH keys are not supported"),
    "SSH RSA key" = list("ssh-rsa AAAAB3NzaC1yc2E", "recipients file line 1: SSH keys are not supported"),
    "plugin recipient" = list("#\n\nage1yubikey1qwtqzzd5emy7ndk0pxfhy4fl",
                              "recipients file line 3: age plugin recipients are not supported"),
    "NUL byte" = list(paste0(a$recipient, "\n#\001\n"), "recipients file line 2: NUL byte"),
    "empty" = list("", "no recipients in recipients file"),
    "comments only" = list("# nobody\n\n", "no recipients in recipients file")
  )
  path <- file.path(dir, "recipients.txt")
  for (name in names(cases)) {
    content <- charToRaw(cases[[name]][[1]])
    content[content == as.raw(1)] <- as.raw(0)
    writeBin(content, path)
    expected <- cases[[name]][[2]]
    if (startsWith(expected[1], "age1")) {
      expect_identical(tw_read_recipients(path), expected, label = name)
    } else {
      expect_tw_error(tw_read_recipients(path), "recipient", named(expected, path))
    }
  }
  # Key files are refused, plain or encrypted; so are missing files.
  for (key in c("plain.key", "locked.key")) {
    keyfile <- file.path(dir, key)
    if (key == "plain.key") writeLines(c("# mine", a$secret), keyfile)
    else tw_write_identity(tw_keygen(), keyfile, passphrase = "pw", work_factor = 2)
    expect_tw_error(tw_read_recipients(keyfile), "recipient", named(
      "a key file, not a recipients file (tw_recipients() gives its recipients)", keyfile))
  }
  expect_tw_error(tw_read_recipients(file.path(dir, "none")), "recipient",
                  named("No such file or directory", file.path(dir, "none")))
  writeBin(c(charToRaw(a$recipient), as.raw(10), rep(charToRaw("#"), 4 * 1048576)), path)
  expect_tw_error(tw_read_recipients(path), "recipient",
                  named("recipients file is too large", path))
})

test_that("recipients arguments take strings, identities, files and key files, in order", {
  dir <- local_dir()
  a <- new_key()
  b <- tw_keygen(pq = FALSE)  # one file to all: X25519 throughout
  c <- new_key()
  list_file <- file.path(dir, "team.txt")
  writeLines(c("# the team", a$recipient, tw_recipients(b)), list_file)
  key_file <- file.path(dir, "c.key")
  writeLines(c.secret <- c$secret, key_file)
  locked <- file.path(dir, "locked.age")
  tw_write_identity(b, locked, passphrase = "pw", work_factor = 2)
  file.copy(list_file, file.path(dir, "age1.txt"))

  given <- list(c$recipient, list_file, b, key_file, c$secret, file.path(dir, "age1.txt"))
  sealed <- tw_encrypt("to all", given)
  # Decrypts with each key; the header holds one stanza per recipient.
  for (key in list(a$secret, b, c$secret)) expect_identical(tw_decrypt(sealed, key, as = "text"), "to all")
  # One stanza per key, however often it was given (c, then a and b).
  expect_identical(nrow(tw_inspect(sealed)$stanzas), 3L)
  out <- file.path(dir, "out.age")
  tw_encrypt_file(list_file, out, recipients = c(list_file, key_file))
  expect_identical(tw_decrypt_file(out, file.path(dir, "back"), identity = c$secret),
                   file.path(dir, "back"))
  tw_save_rds(1:3, file.path(dir, "x.rds.age"), recipients = list_file)
  expect_identical(tw_read_rds(file.path(dir, "x.rds.age"), identity = a$secret), 1:3)

  # A passphrase-protected key file asks for its passphrase.
  local_replace("is_interactive", function() TRUE)
  local_replace("ask_passphrase", function(prompt) "pw")
  expect_identical(tw_decrypt(tw_encrypt("y", locked), b, as = "text"), "y")

  # A string that starts with "age1" is never a path, anything else is.
  expect_tw_error(tw_encrypt("x", "age1.txt"), "recipient", "recipients: invalid recipient")
  expect_tw_error(tw_encrypt("x", toupper(a$recipient)), "recipient", "recipients: invalid recipient")
  expect_tw_error(tw_encrypt("x", c(a$recipient, "")), "recipient", paste(
    "recipients[2] is neither a recipient string, an identity string nor the path of an existing",
    "recipients or key file (a passphrase goes to passphrase =)"))
  expect_tw_error(tw_encrypt("x", c(a$recipient, NA)), "recipient", "recipients[2] is NA")
})
