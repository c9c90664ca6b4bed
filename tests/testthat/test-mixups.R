# Values given where an identity or a recipient goes that are something
# else: each is named by its position and said what it is, and its text is
# never repeated (it may be a passphrase or a secret key) unless it names
# an existing file.

test_that("common mix-ups are named by position, never echoed", {
  dir <- local_dir()
  id <- tw_keygen(pq = FALSE)
  r <- tw_recipients(id)
  sealed <- tw_encrypt("x", id)
  words <- "correct horse battery staple"
  plugin_r <- paste0("age1yubikey1", strrep("q", 55))
  plugin_id <- paste0("AGE-PLUGIN-YUBIKEY-1", strrep("Q", 40))
  ssh_pub <- "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBc7 user@host"
  neither_i <- "is neither an identity string nor the path of an existing key file"
  neither_r <- paste("is neither a recipient string, an identity string nor the path of an",
                     "existing recipients or key file (a passphrase goes to passphrase =)")
  public <- paste("is a recipient string (a public key), not an identity: decrypting takes the",
                  "identity (\"AGE-SECRET-KEY-...\") or the key file it belongs to")
  cases <- list(
    # name = list(call, kind, message)
    "a passphrase as recipients" = list(quote(tw_encrypt("x", words)), "recipient",
                                        paste("recipients", neither_r)),
    "a passphrase as identity" = list(quote(tw_decrypt(sealed, words)), "identity",
      paste("identity", neither_i, "(a passphrase goes to passphrase =)")),
    "a passphrase among identities" = list(quote(tw_decrypt(sealed, list(id, words))), "identity",
      paste("identity[[2]]", neither_i, "(a passphrase goes to passphrase =)")),
    "tw_identity of a passphrase" = list(quote(tw_identity(c(r, words))), "identity",
                                         paste("x[1]", public)),
    "a recipient as identity" = list(quote(tw_decrypt(sealed, r)), "identity",
                                     paste("identity", public)),
    "a recipient in tw_recipients()" = list(quote(tw_recipients(list(id, r))), "identity",
                                            paste("identity[[2]]", public)),
    "a plugin recipient as identity" = list(quote(tw_decrypt(sealed, plugin_r)), "identity",
      "identity is an age plugin recipient: age plugin recipients are not supported"),
    "a plugin recipient" = list(quote(tw_encrypt("x", c(r, plugin_r))), "recipient",
                                "recipients[2]: age plugin recipients are not supported"),
    "a plugin identity" = list(quote(tw_decrypt(sealed, plugin_id)), "identity",
                               "identity is an age plugin identity: age plugins are not supported"),
    "a plugin identity as recipient" = list(quote(tw_encrypt("x", list(plugin_id))), "recipient",
      "recipients[[1]] is an age plugin identity: age plugins are not supported"),
    "an SSH public key" = list(quote(tw_encrypt("x", ssh_pub)), "recipient",
                               "recipients is an SSH key: SSH keys are not supported"),
    "an SSH key as identity" = list(quote(tw_decrypt(sealed, ssh_pub)), "identity",
                                    "identity is an SSH key: SSH keys are not supported")
  )
  for (name in names(cases)) {
    err <- expect_tw_error(eval(cases[[name]][[1]]), cases[[name]][[2]], cases[[name]][[3]])
    expect_false(grepl("horse|QQQQ|qqqq|AAAAC3", conditionMessage(err)), label = name)
  }

  # Files are named: they exist. A recipients file given as a key file, an
  # SSH private key file.
  team <- file.path(dir, "team.txt")
  writeLines(c("# team", r), team)
  expect_tw_error(tw_decrypt(sealed, team), "identity",
                  named("a recipients file (public keys), not a key file", team))
  ssh_key <- file.path(dir, "id_ed25519")
  writeLines(c("-----BEGIN OPENSSH PRIVATE KEY-----", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU=",
               "-----END OPENSSH PRIVATE KEY-----"), ssh_key)
  expect_tw_error(tw_decrypt(sealed, ssh_key), "identity",
                  named("key file line 1: SSH keys are not supported", ssh_key))
  writeLines(ssh_pub, file.path(dir, "id_ed25519.pub"))
  expect_tw_error(tw_encrypt("x", file.path(dir, "id_ed25519.pub")), "recipient",
                  named("recipients file line 1: SSH keys are not supported",
                        file.path(dir, "id_ed25519.pub")))
})

test_that("tw_decrypt() reads a file named by a single string; damage and non-age input say so", {
  dir <- local_dir()
  id <- tw_keygen()
  plain <- as.raw(rep(1:255, 800))
  sealed <- tw_encrypt(plain, id)
  path <- file.path(dir, "file.age")
  writeBin(sealed, path)
  expect_identical(tw_decrypt(path, id), plain)
  armored <- file.path(dir, "file.asc")
  writeLines(tw_encrypt("text", id, armor = TRUE), armored)
  expect_identical(tw_decrypt(armored, id, as = "text"), "text")

  changed <- "the file was changed or truncated after it was written"
  header <- tw_inspect(sealed)$header_size
  flipped <- sealed
  flipped[header + 100] <- xor(flipped[header + 100], as.raw(1))
  cases <- list(
    # name = list(x, kind, message)
    "no such file" = list("secret words", "decrypt",
                          "x is neither armored text nor the path of an existing file"),
    "a directory" = list(dir, "io", named("Is a directory", dir)),
    "a device, not opened" = list("/dev/zero", "decrypt",
                                  "not an age file: it does not start with the age version line"),
    "not an age file" = list(charToRaw("a,b\n1,2\n"), "decrypt",
                             "not an age file: it does not start with the age version line"),
    "a byte changed" = list(flipped, "decrypt",
                            paste0(changed, ": its payload does not authenticate")),
    "cut mid-chunk" = list(head(sealed, -10), "decrypt",
                           paste0(changed, ": its payload does not authenticate")),
    "cut at a chunk boundary" = list(head(sealed, header + 16 + 65552), "decrypt",
      paste0(changed, ": format error: payload ends without a final chunk")),
    "cut after the header" = list(head(sealed, header + 5), "decrypt",
                                  paste0(changed, ": payload nonce is too short"))
  )
  for (name in names(cases)) {
    expect_tw_error(tw_decrypt(cases[[name]][[1]], id), cases[[name]][[2]], cases[[name]][[3]])
  }
  # The same words from the file routine and tw_read_rds().
  writeBin(flipped, path)
  expect_tw_error(tw_decrypt_file(path, file.path(dir, "out"), identity = id), "decrypt",
                  paste0(changed, ": its payload does not authenticate"))
})
