# tw_inspect(): what an age file shows without a key.

test_that("inspection reports stanzas and exact sizes for every input form", {
  dir <- local_dir()
  x <- vapply(1:3, function(i) new_key()$recipient, "")
  pq <- vapply(1:2, function(i) new_key(pq = TRUE)$recipient, "")
  makers <- list(
    # name = list(encrypt(plaintext, armor), types, work factors, header
    # size: version line, stanzas, "---" and the MAC line)
    "X25519 x3" = list(function(p, a) tw_encrypt(p, x, armor = a), rep("X25519", 3),
                       rep(NA_integer_, 3), 22 + 3 * 98 + 48),
    scrypt = list(function(p, a) tw_encrypt(p, passphrase = "pw", work_factor = 4, armor = a),
                  "scrypt", 4L, 22 + 79 + 48),
    hybrid = list(function(p, a) tw_encrypt(p, pq, armor = a), rep("mlkem768x25519", 2),
                  rep(NA_integer_, 2), 22 + 2 * 1557 + 48)
  )
  path <- file.path(dir, "file.age")
  for (name in names(makers)) for (n in c(0, 1, 65536, 65537)) for (armor in c(FALSE, TRUE)) {
    m <- makers[[name]]
    sealed <- m[[1]](raw(n), armor)
    if (armor) writeLines(sealed, path) else writeBin(sealed, path)
    inputs <- if (armor) {
      list(text = sealed, lines = readLines(path), path = path, raw = read_all(path))
    } else {
      list(raw = sealed, path = path)
    }
    for (form in names(inputs)) {
      label <- paste(name, n, if (armor) "armored" else "binary", form)
      info <- tw_inspect(inputs[[form]])
      expect_identical(info$armored, armor, label = label)
      expect_identical(info$stanzas, data.frame(type = m[[2]], work_factor = m[[3]]),
                       label = label)
      expect_identical(info$post_quantum, name == "hybrid", label = label)
      expect_identical(info$header_size, m[[4]], label = label)
      expect_identical(info$payload_size, 16 + n + 16 * max(1, ceiling(n / 65536)), label = label)
      expect_identical(info$plaintext_size, n, label = label)
    }
    if (!armor) expect_identical(info$header_size + info$payload_size, as.numeric(length(sealed)))
  }
})

test_that("a payload that is no sequence of chunks has no plaintext size", {
  id <- new_key()$recipient
  sealed <- tw_encrypt(raw(65537), id)
  header <- tw_inspect(sealed)$header_size
  cases <- list(
    # name = list(bytes after the header, plaintext size)
    "whole" = list(65537 + 16 + 32, 65537),
    "one byte short: the last chunk holds 16 bytes after a full one" = list(65537 + 16 + 31, NA),
    "two short" = list(65537 + 16 + 30, NA),
    "a chunk's worth short: one full chunk" = list(65552 + 16, 65536),
    "nonce and a tag" = list(32, 0),
    "nonce and less than a tag" = list(31, NA),
    "nonce only" = list(16, NA),
    "nothing" = list(0, NA)
  )
  for (name in names(cases)) {
    info <- tw_inspect(sealed[seq_len(header + cases[[name]][[1]])])
    expect_identical(info$payload_size, cases[[name]][[1]], label = name)
    expect_identical(info$plaintext_size, as.numeric(cases[[name]][[2]]), label = name)
  }
})

test_that("a damaged header is an error that says where", {
  dir <- local_dir()
  two <- vapply(1:2, function(i) new_key()$recipient, "")
  sealed <- rawToChar(tw_encrypt("x", two)[1:266])
  ok <- tw_encrypt("x", two)
  at <- function(text, from, to) {
    bytes <- charToRaw(sealed)
    bytes[from:(from + nchar(to) - 1)] <- charToRaw(to)
    c(bytes, ok[-(1:266)])
  }
  unknown <- function(count) c(charToRaw(paste0("age-encryption.org/v1\n",
                                                strrep("-> a\n\n", count), "--- ")),
                               ok[(266 - 43):length(ok)])
  armored <- tw_encrypt("x", two, armor = TRUE)
  cases <- list(
    # name = list(input, where and what)
    "not an age file" = list(charToRaw("name,value\n1,2\n"),
                             "version line (line 1, byte 0): invalid version line"),
    "empty" = list(raw(), "version line (line 1, byte 0): invalid version line"),
    "second stanza's arrow" = list(at(sealed, 121, "=>"),
                                   "stanza 2 (line 4, byte 120): invalid stanza"),
    "first stanza's share" = list(at(sealed, 33, "!"),
                                  "stanza 1 (line 2, byte 22): invalid X25519 share"),
    "second stanza's body" = list(at(sealed, 175 + 10, "*"),
                                  "stanza 2 (line 4, byte 120): invalid X25519 body"),
    "MAC line" = list(at(sealed, 222, "_"), "MAC line (line 6, byte 218): invalid header MAC"),
    "too many stanzas" = list(unknown(1025),
                              "stanza 1025 (line 2050, byte 6166): more than 1024 stanzas"),
    # Armor is decoded ahead of the header reader: no place is given.
    "armor begin line" = list(sub("FILE-----", "FILE----", armored), "armor format error"),
    "armor in the header" = list(sub("\n", "\n*", armored), "armor format error"),
    "armor after the header" = list(sub("\n-----END", "*\n-----END", armored),
                                    "armor format error")
  )
  path <- file.path(dir, "damaged.age")
  for (name in names(cases)) {
    input <- cases[[name]][[1]]
    expected <- cases[[name]][[2]]
    if (!startsWith(expected, "armor")) expected <- paste("damaged header:", expected)
    expect_tw_error(tw_inspect(input), "format", expected)
    writeBin(if (is.raw(input)) input else charToRaw(input), path)
    expect_tw_error(tw_inspect(path), "format", named(expected, path))
  }
  # 1024 stanzas of a type nobody knows are a header like any other; a long
  # type is shown cut.
  info <- tw_inspect(unknown(1024))
  expect_identical(info$stanzas$type, rep("a", 1024))
  long <- c(charToRaw(paste0("age-encryption.org/v1\n-> ", strrep("t", 70), " arg\n\n--- ")),
            ok[(266 - 43):length(ok)])
  expect_identical(tw_inspect(long)$stanzas$type, paste0(strrep("t", 64), "..."))
})

test_that("inspection arguments, missing files and the printed summary", {
  dir <- local_dir()
  expect_tw_error(tw_inspect(1), "format", "x must be a file path, a raw vector or armored text")
  expect_tw_error(tw_inspect(NA_character_), "format",
                  "x must be a file path, a raw vector or armored text")
  expect_tw_error(tw_inspect(file.path(dir, "none")), "io",
                  named("No such file or directory", file.path(dir, "none")))
  expect_tw_error(tw_inspect(dir), "io", named("Is a directory", dir))
  expect_tw_error(tw_inspect(raw(1), "x"), "format", "1 argument too many")

  shown <- capture.output(print(tw_inspect(tw_encrypt(raw(1), passphrase = "pw",
                                                      work_factor = 4, armor = TRUE))))
  expect_identical(shown, c("<tarnwell_inspection: armored age file>",
                            "  stanzas:   scrypt (work factor 4)",
                            "  header:    149 bytes",
                            "  payload:   33 bytes",
                            "  plaintext: 1 byte"))
  pq <- c(tw_recipients(tw_keygen(pq = TRUE)), tw_recipients(tw_keygen(pq = TRUE)))
  # Cut within the last chunk's tag.
  shown <- format(tw_inspect(tw_encrypt(raw(70000), pq)[1:(3184 + 16 + 65552 + 10)]))
  expect_identical(shown[c(1, 2, 5)], c("<tarnwell_inspection: binary age file>",
                                        "  stanzas:   2 mlkem768x25519 (post-quantum)",
                                        "  plaintext: unknown (the payload is no valid sequence of chunks)"))
})
