# What conditions say: never a passphrase or a secret key, a call that
# names the function only, and messages a user can act on, raised before
# any work.

test_that("no condition of the exported functions shows a passphrase or a secret key", {
  dir <- local_dir()
  k <- new_key()
  id <- tw_identity(k$secret)
  ct <- tw_encrypt("x", id)
  pw_ct <- tw_encrypt("x", passphrase = "pw", work_factor = 2)
  existing <- file.path(dir, "existing")
  write_bytes(existing, "old")
  missing <- file.path(dir, "missing")
  secret <- "hunter2-\u00e4"
  # Mistyped identities: taken for paths, or refused as identity strings.
  spaced <- paste0(" ", k$secret)
  mixed <- paste0(substr(k$secret, 1, 40), tolower(substring(k$secret, 41)))
  cut <- substr(k$secret, 1, 70)
  pq <- new_key(pq = TRUE)
  pq_mixed <- paste0(substr(pq$secret, 1, 40), tolower(substring(pq$secret, 41)))
  pq_cut <- substr(pq$secret, 1, 70)
  locked <- file.path(dir, "locked.age")
  tw_write_identity(id, locked, passphrase = secret, work_factor = 2)
  calls <- list(
    bquote(tw_identity(.(locked), passphrase = "wrong")),
    bquote(tw_identity(.(locked), passphrase = .(secret), .(k$secret))),
    bquote(tw_decrypt(.(ct), .(locked))),
    bquote(tw_write_identity(.(k$secret), .(existing), passphrase = .(secret))),
    bquote(tw_write_identity(.(k$secret), .(missing), passphrase = .(secret), work_factor = 1)),
    bquote(tw_encrypt("x", c(.(k$secret), .(cut)))),
    bquote(tw_encrypt("x", .(locked))),
    bquote(tw_read_recipients(.(locked))),
    bquote(tw_inspect(.(k$secret))),
    bquote(tw_decrypt(.(pw_ct), .(pq$secret))),
    bquote(tw_decrypt(.(ct), c(.(k$secret), .(pq_mixed)))),
    bquote(tw_recipients(.(pq_cut))),
    bquote(tw_encrypt("x", list(.(pq$secret), .(k$secret)))),
    bquote(tw_encrypt("x", passphrase = .(secret), work_factor = 99)),
    bquote(tw_encrypt("x", passphrase = .(secret), armor = "yes")),
    bquote(tw_encrypt("x", pasphrase = .(secret))),
    bquote(tw_encrypt("x", .(id), .(secret))),
    bquote(tw_decrypt(.(pw_ct), passphrase = .(secret))),
    bquote(tw_decrypt(.(ct), passphrase = .(secret))),
    bquote(tw_decrypt(.(ct), passphrase = .(secret), as = "json")),
    bquote(tw_decrypt(.(ct), .(id), NULL, "raw", .(secret))),
    bquote(tw_decrypt(.(pw_ct), .(k$secret))),
    bquote(tw_decrypt(.(ct), .(spaced))),
    bquote(tw_decrypt(.(ct), .(mixed))),
    bquote(tw_decrypt(.(ct), .(cut))),
    bquote(tw_encrypt_file(.(missing), .(existing), passphrase = .(secret), overwrite = TRUE)),
    bquote(tw_decrypt_file(.(existing), .(missing), passphrase = .(secret))),
    bquote(tw_decrypt_file(.(existing), .(missing), identity = .(k$secret))),
    bquote(tw_save_rds(1, .(existing), passphrase = .(secret))),
    bquote(tw_read_rds(.(missing), passphrase = .(secret))),
    bquote(tw_read_rds(.(missing), identity = .(k$secret), overwrite = FALSE)),
    bquote(tw_identity(c(.(k$secret), .(missing)))),
    bquote(tw_identity(.(spaced))),
    bquote(tw_recipients(.(cut))),
    bquote(tw_recipients(.(k$secret), .(secret))),
    bquote(tw_write_identity(.(k$secret), .(existing)))
  )
  secrets <- c(secret, k$secret, substr(k$secret, 17, 74), tolower(substr(k$secret, 41, 74)),
               substr(cut, 17, 70), substr(pq$secret, 20, 77),
               tolower(substr(pq$secret, 41, 77)), substr(pq_cut, 20, 70))
  for (call in calls) {
    label <- as.character(call[[1]])
    shown <- character()
    err <- withCallingHandlers(
      tryCatch(eval(call), error = identity),
      condition = function(c) {
        shown <<- c(shown, conditionMessage(c), deparse(conditionCall(c)),
                    capture.output(print(c)))
        if (inherits(c, c("warning", "message"))) invokeRestart(computeRestarts(c)[[1]])
      })
    expect_s3_class(err, "tarnwell_error")
    expect_identical(conditionCall(err), call(label))
    # As R itself reports an uncaught error.
    shown <- c(shown, conditionMessage(err), try(eval(call), silent = TRUE))
    for (s in secrets) {
      expect_false(any(grepl(s, shown, fixed = TRUE, useBytes = TRUE)),
                   label = paste(label, "shows a secret:", paste(shown, collapse = " | ")))
    }
  }
})

test_that("argument errors are classed, name what to change, and come before any work", {
  dir <- local_dir()
  id <- tw_keygen()
  ct <- tw_encrypt("x", id)
  plain <- file.path(dir, "plain")
  write_bytes(plain, "x")
  out <- file.path(dir, "out")
  prompts <- local_prompt_counter()
  cases <- list(
    list(quote(tw_decrypt(ct, id, as = "json")), "decrypt", "as must be \"raw\" or \"text\""),
    list(quote(tw_decrypt(ct, passphrase = TRUE, as = NA)), "decrypt",
         "as must be \"raw\" or \"text\""),
    list(quote(tw_encrypt("x", passphrase = TRUE, armor = "yes")), "encrypt",
         "armor must be TRUE or FALSE"),
    list(quote(tw_encrypt("x", passphrase = TRUE, armor = 1)), "encrypt",
         "armor must be TRUE or FALSE"),
    list(quote(tw_encrypt_file(plain, out, passphrase = TRUE, overwrite = "yes")), "io",
         "overwrite must be TRUE or FALSE"),
    list(quote(tw_save_rds(1, out, passphrase = TRUE, armor = c(TRUE, FALSE))), "encrypt",
         "armor must be TRUE or FALSE"),
    list(quote(tw_write_identity(id, out, overwrite = NULL)), "io",
         "overwrite must be TRUE or FALSE"),
    list(quote(tw_encrypt("x", passphrase = TRUE, workfactor = 10)), "encrypt",
         "unknown argument: workfactor"),
    list(quote(tw_decrypt_file(plain, out, passphrase = TRUE, a = 1, b = 2)), "decrypt",
         "unknown arguments: a, b"),
    list(quote(tw_identity("x", "y")), "identity", "1 argument too many"),
    list(quote(tw_decrypt(tw_encrypt("x", passphrase = "pw", work_factor = 2), id)), "decrypt",
         "the file is encrypted to a passphrase: use passphrase = instead of identity ="),
    list(quote(tw_decrypt(ct, passphrase = TRUE)), "decrypt",
         "the file is encrypted to recipients, not to a passphrase: use identity = instead of passphrase =")
  )
  for (case in cases) {
    before <- prompts$asked
    err <- expect_tw_error(eval(case[[1]]), case[[2]], case[[3]])
    if (!grepl("encrypted to", case[[3]])) {
      expect_identical(prompts$asked, before, label = deparse(case[[1]]))
    }
  }
  # match.arg's abbreviations still work.
  expect_identical(tw_decrypt(ct, id, as = "t"), "x")
  expect_identical(dir_names(dir), "plain")
})

test_that("armored output that would not fit in an R string is refused before encrypting", {
  ids <- list(tw_keygen(pq = FALSE), tw_keygen(pq = FALSE), tw_keygen(pq = FALSE))
  pqs <- list(tw_keygen(pq = TRUE), tw_keygen(pq = TRUE), tw_keygen(pq = TRUE))
  # The length computed in advance is the real one (the final newline is
  # dropped from the string), for X25519 and hybrid recipients.
  for (n in c(0, 1, 47, 48, 65536, 65537, 200000)) for (k in list(ids, pqs)) for (count in 1:3) {
    recipients <- vapply(k[seq_len(count)], tw_recipients, "")
    header <- tarnwell:::header_length(recipients)
    armored <- tw_encrypt(raw(n), recipients, armor = TRUE)
    expect_silent(tarnwell:::check_armored_length(n, header, NULL))
    chunks <- max(1, ceiling(n / 65536))
    chars <- 4 * ceiling((header + 16 + n + 16 * chunks) / 3)
    expect_identical(nchar(armored, "bytes"), as.integer(35 + chars + ceiling(chars / 64) + 32))
  }
  pw <- tw_encrypt(raw(10), passphrase = "pw", work_factor = 9, armor = TRUE)
  header <- tarnwell:::header_length(0, 9L)
  chars <- 4 * ceiling((header + 16 + 10 + 16) / 3)
  expect_identical(nchar(pw, "bytes"), as.integer(35 + chars + ceiling(chars / 64) + 32))
  # Just over the limit: refused by the check tw_encrypt() makes first.
  limit <- 3 * ((.Machine$integer.max - 35 - 33) * 64 / 65 / 4)
  expect_tw_error(tarnwell:::check_armored_length(limit, 200, NULL), "encrypt",
                  "the armored output would be too long for an R string; use armor = FALSE")
  expect_silent(tarnwell:::check_armored_length(limit * 0.99, 200, NULL))
})
