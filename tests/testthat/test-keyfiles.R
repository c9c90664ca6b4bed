# Identity parsing, recipient strings and key files (the native routines).

parse <- function(x, is_file) rt("age_c_identity_parse", x, is_file)
parse_file <- function(path) parse(path, TRUE)
pubkeys <- function(pair) rt("age_c_identity_pubkeys", pair[[2]])[[2]]

test_that("argument failures of identity parsing", {
  k <- new_key()
  missing <- tempfile()
  expect_pairs(list(
    "identities not character" = list(parse(1, FALSE), "identity", "invalid identity input"),
    "identities a list" = list(parse(list(k$secret), FALSE), "identity", "invalid identity input"),
    "is_file not logical" = list(parse(k$secret, 0L), "identity", "invalid identity input"),
    "no identities" = list(parse(character(), logical()), "identity", "no identities supplied"),
    "lengths differ" = list(parse(k$secret, c(FALSE, FALSE)), "identity",
                            "no identities supplied"),
    "NA identity" = list(parse(c(k$secret, NA), c(FALSE, FALSE)), "identity",
                         "invalid identity string"),
    "NA flag" = list(parse(k$secret, NA), "identity", "invalid identity string"),
    "trailing space" = list(parse(paste0(k$secret, " "), FALSE), "identity",
                            "failed to parse identity"),
    "trailing newline" = list(parse(paste0(k$secret, "\n"), FALSE), "identity",
                              "failed to parse identity"),
    "mixed case" = list(parse(paste0(substr(k$secret, 1, 40), tolower(substring(k$secret, 41))),
                              FALSE), "identity", "failed to parse identity"),
    "recipient string" = list(parse(k$recipient, FALSE), "identity",
                              "failed to parse identity"),
    "post-quantum prefix on an X25519 key" = list(
      parse(paste0("AGE-SECRET-KEY-PQ-1", substring(k$secret, 20)), FALSE), "identity",
      "failed to parse identity"),
    "post-quantum identity cut short" = list(parse(substr(new_key(TRUE)$secret, 1, 76), FALSE),
                                             "identity", "failed to parse identity"),
    "missing file" = list(parse_file(missing), "identity",
                          named("No such file or directory", missing)),
    "directory" = list(parse_file(tempdir()), "identity", named("Is a directory", tempdir())),
    # Taken for a path, but never named: it may be a mistyped identity.
    "identity with a space" = list(parse(paste0(" ", k$secret), TRUE), "identity",
                                   "No such file or directory")
  ))
})

test_that("tw_identity takes identity strings of both types, in either case", {
  for (k in list(new_key(), new_key(pq = TRUE))) {
    expect_identical(pubkeys(parse(tolower(k$secret), FALSE)), k$recipient)
    expect_identical(tw_recipients(tw_identity(tolower(k$secret))), k$recipient)
    expect_identical(tw_recipients(tw_identity(k$secret)), k$recipient)
  }
  k <- new_key()
  expect_tw_error(tw_identity(paste0("AGE-SECRET-KEY-PQ-1", substring(k$secret, 20))),
                  "identity", "failed to parse identity")
})

test_that("key files: what is read and what is refused", {
  dir <- local_dir()
  k <- new_key()
  other <- new_key()
  broken <- paste0(substr(k$secret, 1, 73), if (endsWith(k$secret, "Q")) "P" else "Q")
  mixed <- paste0(substr(k$secret, 1, 40), tolower(substring(k$secret, 41)))
  pq <- new_key(pq = TRUE)
  pq_broken <- paste0(substr(pq$secret, 1, 76), if (endsWith(pq$secret, "Q")) "P" else "Q")
  armor <- "-----BEGIN AGE ENCRYPTED FILE-----"
  encrypted <- "passphrase-encrypted key files are not supported"
  cases <- list(
    # name = list(file content, expected recipients or failure message);
    # "\001" in a content stands for a NUL byte.
    crlf = list(paste0("# created: x\r\n# public key: y\r\n", k$secret, "\r\n"), k$recipient),
    "no final newline" = list(paste0("# c\n", k$secret), k$recipient),
    "two keys, in order" = list(paste0(k$secret, "\n\n# x\n", other$secret, "\n"),
                                c(k$recipient, other$recipient)),
    "empty" = list("", "no age identities in key file"),
    "comments only" = list("# created: x\n\n\r\n# public key: age1\n#\tx \n",
                           "no age identities in key file"),
    # Every other line is refused as age refuses it: a key file read here
    # is one that every age tool reads.
    "lower-case line" = list(paste0(k$secret, "\n", tolower(other$secret), "\n"),
                             "key file line 2: identity in lower case (age reads identities in upper case only)"),
    "lower-case post-quantum line" = list(paste0(tolower(pq$secret), "\r\n"),
                             "key file line 1: identity in lower case (age reads identities in upper case only)"),
    "a note" = list(paste0("my laptop key\n", k$secret, "\n"),
                    "key file line 1: not an identity or a comment (comments start with #)"),
    "a pasted fragment" = list(paste0(k$secret, "\nAGE-SECRET-KEY1", substring(k$secret, 17), "\n"),
                               "key file line 2: not an identity or a comment (comments start with #)"),
    "spaces around a key" = list(paste0("#\n  \t", k$secret, " \t \r\n"),
                                 "key file line 2: spaces or tabs before or after the text (age reads no such line)"),
    "an indented comment" = list(paste0(k$secret, "\n  # note\n"),
                                 "key file line 2: spaces or tabs before or after the text (age reads no such line)"),
    "a line of spaces" = list(paste0(k$secret, "\n \n"),
                              "key file line 2: spaces or tabs before or after the text (age reads no such line)"),
    "a recipient beside a key" = list(paste0(k$secret, "\n", other$recipient, "\n"),
                                      "key file line 2: a recipient (public key), not an identity"),
    "a recipients file" = list(paste0("# team\n", k$recipient, "\n", pq$recipient, "\n"),
                               "a recipients file (public keys), not a key file"),
    "a plugin identity" = list("AGE-PLUGIN-YUBIKEY-1QQQQQQQQQQQQQQQQQQQQQQQQQ\n",
                               "key file line 1: age plugin identities are not supported"),
    "an SSH private key" = list("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n",
                                "key file line 1: SSH keys are not supported"),
    "an SSH public key" = list("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA user@host\n",
                               "key file line 1: SSH keys are not supported"),
    # Damaged or unknown key lines are errors naming the line, never its text.
    "bad checksum" = list(paste0(k$secret, "\n", broken, "\n"), "key file line 2: invalid identity"),
    "identity line too long" = list(paste0("#\n#\n", k$secret, "X\n"),
                                    "key file line 3: invalid identity"),
    "cut short" = list(paste0(substr(k$secret, 1, 60), "\n"), "key file line 1: invalid identity"),
    "mixed case" = list(paste0(k$secret, "\n", mixed, "\n"), "key file line 2: invalid identity"),
    "prefix in lower case only" = list(paste0("age-secret-key-1", substring(k$secret, 17), "\n"),
                                       "key file line 1: invalid identity"),
    "post-quantum identity beside X25519, in order" = list(
      paste0(k$secret, "\n# pq\n", pq$secret, "\r\n", other$secret, "\n"),
      c(k$recipient, pq$recipient, other$recipient)),
    "bad post-quantum checksum" = list(paste0(k$secret, "\n# pq\n", pq_broken, "\n"),
                                       "key file line 3: invalid identity"),
    "post-quantum prefix on an X25519 key" = list(
      paste0("AGE-SECRET-KEY-PQ-1", substring(k$secret, 20), "\n"),
      "key file line 1: invalid identity"),
    "NUL before a key" = list(paste0(k$secret, "\n#\001\n", other$secret, "\n"),
                              "key file line 2: NUL byte"),
    "NUL at the end" = list(paste0(k$secret, "\n\001"), "key file line 2: NUL byte"),
    # Encrypted key files: the armor begin line first, or the version line.
    "armored first line" = list(paste0(armor, "\n", k$secret, "\n"), encrypted),
    "armor after blank lines" = list(paste0("\n  \r\n  ", armor, " \r\n", k$secret, "\n"),
                                     encrypted),
    "binary age file" = list("age-encryption.org/v1\n-> X25519 abc\n\001\002", encrypted),
    "armor after a key" = list(paste0(k$secret, "\n", armor, "\n"),
                               "key file line 2: not an identity or a comment (comments start with #)"),
    "version text in a comment" = list(paste0(k$secret, "\n# age-encryption.org/v1\n"),
                                       k$recipient),
    "armor begin line in a comment" = list(paste0("# ", armor, "\n", k$secret, "\n"), k$recipient)
  )
  for (name in names(cases)) {
    path <- file.path(dir, "keys")
    content <- charToRaw(cases[[name]][[1]])
    content[content == as.raw(1)] <- as.raw(0)
    writeBin(content, path)
    pair <- parse_file(path)
    expected <- cases[[name]][[2]]
    if (startsWith(expected[1], "age1")) {
      expect_identical(pair[[1]], "", label = name)
      expect_identical(pubkeys(pair), expected, label = name)
    } else {
      # A damaged line is reported by its number; every refusal names the file.
      expected <- named(expected, path)
      expect_identical(pair, failure("identity", expected), label = name)
      expect_false(grepl(substr(k$secret, 17, 74), pair[[2]], fixed = TRUE), label = name)
    }
  }
})

test_that("a key file may hold 1,048,575 bytes but not 1,048,576", {
  dir <- local_dir()
  k <- new_key()
  path <- file.path(dir, "keys")
  head <- paste0(k$secret, "\n#")
  for (size in c(1048575, 1048576)) {
    writeBin(c(charToRaw(head), rep(charToRaw("x"), size - nchar(head) - 1), charToRaw("\n")),
             path)
    expect_identical(file.size(path), size)
    pair <- parse_file(path)
    if (size == 1048575) {
      expect_identical(pubkeys(pair), k$recipient)
    } else {
      expect_identical(pair, failure("identity", named("key file is too large", path)))
    }
  }
})

test_that("files and strings combine into one handle in element order", {
  dir <- local_dir()
  a <- new_key()
  b <- new_key()
  c <- new_key()
  path <- file.path(dir, "keys")
  writeLines(c(a$secret, b$secret), path)
  pair <- parse(c(path, c$secret), c(TRUE, FALSE))
  expect_identical(pubkeys(pair), c(a$recipient, b$recipient, c$recipient))
  # A failure anywhere refuses the whole input.
  expect_identical(parse(c(c$secret, file.path(dir, "none")), c(FALSE, TRUE)),
                   failure("identity", named("No such file or directory", file.path(dir, "none"))))
})

test_that("written key files read back to the same keys and public-key lines", {
  dir <- local_dir()
  keys <- list(new_key(), new_key(), new_key())
  h <- parse(vapply(keys, `[[`, "", "secret"), c(FALSE, FALSE, FALSE))[[2]]
  path <- file.path(dir, "keys")
  expect_identical(rt("age_c_identity_write", h, path, "2024-01-02T03:04:05Z", FALSE),
                   list("", TRUE))
  lines <- readLines(path)
  expect_length(lines, 9)
  expect_identical(lines[c(1, 4, 7)], rep("# created: 2024-01-02T03:04:05Z", 3))
  expect_identical(lines[c(3, 6, 9)], vapply(keys, `[[`, "", "secret"))
  expect_identical(sub("^# public key: ", "", lines[c(2, 5, 8)]),
                   rt("age_c_identity_pubkeys", h)[[2]])
  expect_identical(pubkeys(parse_file(path)), rt("age_c_identity_pubkeys", h)[[2]])
  expect_identical(as.character(file.info(path)$mode), "600")
  expect_identical(dir_names(dir), "keys")
})

test_that("key file writing: created text, overwrite and failures", {
  dir <- local_dir()
  h <- new_key()$handle
  path <- file.path(dir, "keys")
  write <- function(created, overwrite = FALSE, target = path)
    rt("age_c_identity_write", h, target, created, overwrite)

  expect_identical(write(strrep("c", 99)), list("", TRUE))
  expect_identical(nchar(readLines(path)[1]), 11L + 99L)
  before <- readBin(path, "raw", 1000)
  expect_pairs(list(
    "created of 100 bytes" = list(write(strrep("c", 100), TRUE), "io", "failed to write key file"),
    "overwrite FALSE" = list(write("t"), "io", named("output already exists", path)),
    "overwrite NA" = list(write("t", NA), "io", named("output already exists", path)),
    "missing directory" = list(write("t", target = file.path(dir, "no", "keys")), "io",
                               named("No such file or directory", file.path(dir, "no", "keys"))),
    "path NA" = list(write("t", target = NA_character_), "io", "path must be a non-NA string"),
    "path not character" = list(write("t", target = 1), "io", "path must be a non-NA string"),
    "path empty vector" = list(write("t", target = character()), "io",
                               "path must be a non-NA string"),
    "created NA" = list(write(NA_character_), "io",
                        "created text must be a non-NA string without line breaks"),
    "created not character" = list(write(5), "io",
                                   "created text must be a non-NA string without line breaks"),
    "created with a line break" = list(write("x\nAGE-SECRET-KEY-1", TRUE), "io",
                                       "created text must be a non-NA string without line breaks")
  ))
  expect_identical(readBin(path, "raw", 1000), before)
  expect_identical(dir_names(dir), "keys")

  expect_identical(write("again", TRUE), list("", TRUE))
  expect_identical(readLines(path)[1], "# created: again")
  expect_identical(as.character(file.info(path)$mode), "600")
  expect_identical(dir_names(dir), "keys")
})

# Passphrase-protected key files: an age file to a passphrase that holds a
# key file's text.

parse_pw <- function(path, passphrase) {
  rt("age_c_identity_parse_passphrase", path, TRUE, passphrase)
}

test_that("encrypted key files: what is read and what is refused", {
  dir <- local_dir()
  k <- new_key()
  pq <- new_key(pq = TRUE)
  broken <- paste0(substr(k$secret, 1, 73), if (endsWith(k$secret, "Q")) "P" else "Q")
  text <- paste0("# created: x\n# public key: y\n", k$secret, "\n", pq$secret, "\n")
  seal <- function(x, armor = FALSE) {
    out <- tw_encrypt(x, passphrase = "pw", work_factor = 2, armor = armor)
    if (armor) charToRaw(paste0(out, "\n")) else out
  }
  binary <- seal(text)
  bad_salt <- binary
  bad_salt[33] <- charToRaw("!")
  cases <- list(
    # name = list(file bytes, passphrase, expected recipients or failure
    # (kind, message; "" stands for the file's path)).
    armored = list(seal(text, TRUE), "pw", c(k$recipient, pq$recipient)),
    binary = list(binary, "pw", c(k$recipient, pq$recipient)),
    "armored after blank lines" = list(c(charToRaw("\n \r\n"), seal(text, TRUE)), "pw",
                                       c(k$recipient, pq$recipient)),
    "no passphrase: the caller is told which file" = list(binary, NULL, c("passphrase", "")),
    "wrong passphrase" = list(binary, "wrong", c("identity",
                                                 "encrypted key file: incorrect passphrase")),
    "encrypted to a recipient" = list(tw_encrypt(text, k$recipient), "pw", c("identity",
      "key file is encrypted to recipients, not to a passphrase")),
    "to a recipient, no passphrase" = list(tw_encrypt(text, k$recipient), NULL, c("identity",
      "key file is encrypted to recipients, not to a passphrase")),
    "damaged header" = list(bad_salt, NULL, c("identity",
      "encrypted key file: damaged header: stanza 1 (line 2, byte 22): invalid scrypt salt")),
    "damaged payload" = list(head(binary, -1), "pw", c("identity",
      "encrypted key file: failed to decrypt: failed to decrypt and authenticate payload")),
    "a damaged line inside, by its number" = list(seal(paste0("#\n", broken, "\n")), "pw",
                                                  c("identity", "key file line 2: invalid identity")),
    "no identities inside" = list(seal("# nothing\n"), "pw",
                                  c("identity", "no age identities in key file")),
    "encrypted twice" = list(seal(seal(text, TRUE)), "pw",
                             c("identity", "encrypted key file holds another encrypted file"))
  )
  path <- file.path(dir, "key.age")
  for (name in names(cases)) {
    case <- cases[[name]]
    writeBin(case[[1]], path)
    pair <- parse_pw(path, case[[2]])
    expected <- case[[3]]
    if (startsWith(expected[1], "age1")) {
      expect_identical(pair[[1]], "", label = name)
      expect_identical(pubkeys(pair), expected, label = name)
    } else {
      message <- if (expected[1] == "passphrase") path else named(expected[2], path)
      expect_identical(pair, failure(expected[1], message), label = name)
    }
  }
  # Beside strings and plain key files, in element order; the first
  # routine still refuses encrypted key files.
  writeBin(binary, path)
  plain <- file.path(dir, "plain.txt")
  writeLines(pq$secret, plain)
  pair <- rt("age_c_identity_parse_passphrase", c(plain, path, k$secret), c(TRUE, TRUE, FALSE), "pw")
  expect_identical(pubkeys(pair), c(pq$recipient, k$recipient, pq$recipient, k$recipient))
  expect_identical(parse_file(path),
                   failure("identity", named("passphrase-encrypted key files are not supported", path)))
  expect_identical(parse_pw(path, NA_character_),
                   failure("identity", "passphrase must be NULL or a non-NA string"))
})

test_that("tw_write_identity with a passphrase writes what tw_identity reads back", {
  dir <- local_dir()
  id <- tw_identity(c(new_key()$secret, new_key(pq = TRUE)$secret))
  path <- file.path(dir, "key.age")
  expect_invisible(tw_write_identity(id, path, passphrase = "s\u00e9same", work_factor = 2))
  expect_identical(as.character(file.info(path)$mode), "600")
  expect_identical(dir_names(dir), "key.age")
  info <- tw_inspect(path)
  expect_true(info$armored)
  expect_identical(info$stanzas$type, "scrypt")
  expect_identical(info$stanzas$work_factor, 2L)
  # The text inside is the plain key file's, dates aside.
  plain <- file.path(dir, "plain.txt")
  tw_write_identity(id, plain)
  inside <- tw_decrypt(readLines(path), passphrase = "s\u00e9same", as = "text")
  expect_identical(gsub("created: [^\n]*", "", inside),
                   gsub("created: [^\n]*", "", rawToChar(read_all(plain))))
  for (x in list(path, c(plain, path))) {
    expect_identical(tw_recipients(tw_identity(x, passphrase = "s\u00e9same")),
                     rep(tw_recipients(id), length(x)))
  }
  expect_tw_error(tw_identity(path, passphrase = "wrong"), "identity",
                  named("encrypted key file: incorrect passphrase", path))
  expect_tw_error(tw_write_identity(id, path, passphrase = "x", work_factor = 2), "io",
                  named("output already exists", path))
  tw_write_identity(id, path, overwrite = TRUE, passphrase = "new", work_factor = 3)
  expect_identical(tw_inspect(path)$stanzas$work_factor, 3L)
  expect_identical(tw_recipients(tw_identity(path, passphrase = "new")), tw_recipients(id))
})

test_that("an encrypted key file asks for its passphrase where identities are taken", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "key.age")
  tw_write_identity(id, path, passphrase = "typed", work_factor = 2)
  ct <- tw_encrypt("x", id)
  needs <- paste0("key file '", path, "' is passphrase-encrypted: give its passphrase to ",
                  "tw_identity(x, passphrase = ), or load it in an interactive session")
  # Without a session to ask in, every function says so.
  for (call in list(quote(tw_identity(path)), quote(tw_identity(path, passphrase = TRUE)),
                    quote(tw_decrypt(ct, path)), quote(tw_recipients(path)),
                    quote(tw_encrypt("x", path)))) {
    expect_tw_error(eval(call), "identity", needs)
  }
  # In one, each asks once, naming the file; a plain key file asks nothing.
  prompts <- local_prompt_counter()
  local_replace("ask_passphrase", function(prompt) {
    prompts$asked <- prompts$asked + 1
    prompts$prompt <- prompt
    "typed"
  })
  expect_identical(tw_decrypt(ct, path, as = "text"), "x")
  expect_identical(prompts$prompt, sprintf("Passphrase for key file '%s': ", path))
  expect_identical(tw_recipients(path), tw_recipients(id))
  expect_identical(tw_decrypt(tw_encrypt("y", path), id, as = "text"), "y")
  expect_identical(prompts$asked, 3)
  plain <- file.path(dir, "plain.txt")
  tw_write_identity(id, plain)
  expect_identical(tw_recipients(tw_identity(plain)), tw_recipients(id))
  expect_identical(prompts$asked, 3)
  local_replace("ask_passphrase", function(prompt) NULL)
  expect_tw_error(tw_identity(path), "identity", "no passphrase entered")
})

test_that("tw_write_identity's passphrase is checked and confirmed before anything is written", {
  dir <- local_dir()
  id <- tw_keygen()
  path <- file.path(dir, "key.age")
  existing <- file.path(dir, "existing")
  write_bytes(existing, "old")
  prompts <- local_prompt_counter()
  cases <- list(
    list(quote(tw_write_identity(id, existing, passphrase = TRUE)), "io",
         named("output already exists", existing)),
    list(quote(tw_write_identity(id, path, passphrase = TRUE, work_factor = 23)), "encrypt",
         "scrypt work factor out of range"),
    list(quote(tw_write_identity(id, path, passphrase = "")), "encrypt",
         "passphrase must not be empty"),
    list(quote(tw_write_identity(id, path, passphrase = c("a", "b"))), "encrypt",
         "passphrase must be a single string, or TRUE to ask for it"),
    list(quote(tw_identity(path, passphrase = NA)), "identity",
         "passphrase must be a single string, or TRUE to ask for it"),
    list(quote(tw_identity(path, "pw")), "identity", "1 argument too many")
  )
  for (case in cases) expect_tw_error(eval(case[[1]]), case[[2]], case[[3]])
  expect_identical(prompts$asked, 0)
  expect_identical(dir_names(dir), "existing")
  # Asked twice, and the two must match.
  tw_write_identity(id, path, passphrase = TRUE, work_factor = 2)
  expect_identical(prompts$asked, 2)
  expect_identical(tw_recipients(tw_identity(path, passphrase = "typed")), tw_recipients(id))
  answers <- c("one", "two")
  local_replace("ask_passphrase", function(prompt) {
    answers <<- answers[-1]
    c("one", "two")[2 - length(answers)]
  })
  expect_tw_error(tw_write_identity(id, path, overwrite = TRUE, passphrase = TRUE, work_factor = 2),
                  "encrypt", "passphrases do not match")
})
