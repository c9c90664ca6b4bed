# Post-quantum keys by default, legacy warnings and the AGE_PQC_REQUIRED
# policy.

# A session in which no legacy warning has been given yet, with the
# warning on (the helper turns it off for the other tests).
local_fresh_warnings <- function(env = parent.frame()) {
  the <- get("the", envir = asNamespace("tarnwell"))
  old <- the$warned
  the$warned <- character()
  op <- options(tarnwell.legacy_warning = TRUE)
  do.call(on.exit, list(substitute({
    options(o)
    assign("warned", w, envir = t)
  }, list(o = op, t = the, w = old)), add = TRUE, after = FALSE), envir = env)
}

# The policy from the option (value, or NULL) and the environment variable
# (value, or "" for unset) for the rest of the calling test; called again,
# the earlier settings are restored last-in first-out, so the test leaves
# what it found.
local_policy <- function(option, env_value = "", env = parent.frame()) {
  op <- options(tarnwell.pqc_required = option)
  old <- Sys.getenv("AGE_PQC_REQUIRED", unset = NA)
  if (nzchar(env_value)) Sys.setenv(AGE_PQC_REQUIRED = env_value) else Sys.unsetenv("AGE_PQC_REQUIRED")
  do.call(on.exit, list(substitute({
    options(o)
    if (is.na(e)) Sys.unsetenv("AGE_PQC_REQUIRED") else Sys.setenv(AGE_PQC_REQUIRED = e)
  }, list(o = op, e = old)), add = TRUE, after = FALSE), envir = env)
}

test_that("legacy keys warn once per session and kind of use; the option silences them", {
  local_fresh_warnings()
  local_policy(NULL)
  pq <- tw_keygen()
  expect_no_warning(tw_encrypt("x", pq))
  w <- expect_warning(x <- tw_keygen(pq = FALSE), class = "tarnwell_warning_legacy")
  expect_s3_class(w, c("tarnwell_warning_legacy", "tarnwell_warning", "warning", "condition"),
                  exact = TRUE)
  expect_identical(w$kind, "keygen")
  expect_identical(w$call, quote(tw_keygen()))
  expect_match(conditionMessage(w), "X25519 \\(legacy\\).*tw_keygen\\(\\) makes hybrid keys")
  expect_no_warning(tw_keygen(pq = FALSE))
  # Each way of encrypting to an X25519 recipient is the one kind "encrypt".
  w <- expect_warning(sealed <- tw_encrypt("x", x), class = "tarnwell_warning_legacy")
  expect_identical(w$kind, "encrypt")
  expect_match(conditionMessage(w), "re-encrypt files that must stay confidential")
  dir <- local_dir()
  expect_no_warning(tw_encrypt_file(tw_save_rds(1, file.path(dir, "a.rds.age"), recipients = pq),
                                    recipients = tw_recipients(x)))
  # Decrypting with legacy identities does not warn (see tw_encrypt(),
  # section Post-quantum policy); passphrases are not legacy keys.
  expect_no_warning(tw_decrypt(sealed, x))
  the <- get("the", envir = asNamespace("tarnwell"))
  the$warned <- character()
  expect_no_warning(tw_encrypt("x", passphrase = "pw", work_factor = 2))
  # Silenced, nothing is said and nothing is remembered as said.
  withr_options <- options(tarnwell.legacy_warning = FALSE)
  expect_no_warning(tw_keygen(pq = FALSE))
  expect_no_warning(tw_encrypt("x", x))
  options(withr_options)
  expect_warning(tw_encrypt("x", x), class = "tarnwell_warning_legacy")
  options(tarnwell.legacy_warning = "no")
  expect_tw_error(tw_keygen(pq = FALSE), "identity",
                  "the option tarnwell.legacy_warning must be TRUE or FALSE")
})

test_that("the post-quantum policy, each level both ways, before any work", {
  dir <- local_dir()
  local_fresh_warnings()
  options(tarnwell.legacy_warning = FALSE)
  pq <- tw_keygen()
  x <- tw_keygen(pq = FALSE)
  x2 <- tw_keygen(pq = FALSE)
  to_x <- tw_encrypt("legacy", list(x, x2))
  to_pq <- tw_encrypt("hybrid", pq)
  to_pw <- tw_encrypt("pw", passphrase = "pw", work_factor = 2)
  writeBin(to_x, x_file <- file.path(dir, "x.age"))
  saved <- tw_save_rds(1:3, file.path(dir, "x.rds.age"), recipients = x)
  plain <- file.path(dir, "plain")
  writeLines("data", plain)
  from_option <- "the option tarnwell.pqc_required"
  from_env <- "the environment variable AGE_PQC_REQUIRED"
  refuse_enc <- function(level, source, which) {
    sprintf(paste("the post-quantum policy %s (%s) refuses X25519 recipients: %s; encrypt to",
                  "hybrid post-quantum recipients (tw_keygen())"), level, source, which)
  }
  refuse_dec <- function(source) {
    sprintf(paste("the post-quantum policy YES (%s) refuses files with classic recipient",
                  "stanzas: stanzas 1, 2 (X25519) of 2"), source)
  }
  prompts <- local_prompt_counter()
  levels <- list(
    # option, environment, refuses encryption, refuses decryption, source
    list(NULL, "", FALSE, FALSE, ""),
    list("ALLOW_INSECURE", "YES", FALSE, FALSE, from_option),
    list("ALLOW_ONLY_DECRYPT", "", TRUE, FALSE, from_option),
    list(NULL, "ALLOW_ONLY_DECRYPT", TRUE, FALSE, from_env),
    list("YES", "", TRUE, TRUE, from_option),
    list(NULL, "YES", TRUE, TRUE, from_env)
  )
  for (lv in levels) {
    local_policy(lv[[1]], lv[[2]])
    level <- lv[[1]] %||% lv[[2]]
    label <- paste(level, "from", lv[[5]])
    # Hybrid recipients and passphrases always pass.
    expect_identical(tw_decrypt(tw_encrypt("ok", pq), pq, as = "text"), "ok", label = label)
    expect_identical(tw_decrypt(to_pw, passphrase = "pw", as = "text"), "pw", label = label)
    if (lv[[3]]) {
      expect_tw_error(tw_encrypt("x", list(pq, x, tw_recipients(x2))), "policy",
                      refuse_enc(level, lv[[5]], "recipients[[2]], recipients[[3]]"))
      expect_tw_error(tw_encrypt_file(plain, recipients = x, passphrase = NULL), "policy",
                      refuse_enc(level, lv[[5]], "recipients"))
      expect_tw_error(tw_save_rds(1, file.path(dir, "new.rds.age"), recipients = x),
                      "policy", refuse_enc(level, lv[[5]], "recipients"))
      expect_false(any(file.exists(file.path(dir, c("plain.age", "new.rds.age")))))
    } else {
      expect_identical(tw_decrypt(tw_encrypt("x", x), x, as = "text"), "x", label = label)
    }
    if (lv[[4]]) {
      # Refused before the key file's passphrase is asked for, before any
      # output: the stanzas are read first.
      locked <- file.path(dir, "x-key.age")
      if (!file.exists(locked)) tw_write_identity(x, locked, passphrase = "k", work_factor = 2)
      asked <- prompts$asked
      expect_tw_error(tw_decrypt(to_x, locked), "policy", refuse_dec(lv[[5]]))
      expect_tw_error(tw_decrypt(x_file, x), "policy", refuse_dec(lv[[5]]))
      expect_tw_error(tw_decrypt_file(x_file, file.path(dir, "out"), identity = locked),
                      "policy", refuse_dec(lv[[5]]))
      expect_tw_error(tw_read_rds(saved, passphrase = TRUE), "policy", sub(
        "stanzas 1, 2 \\(X25519\\) of 2", "stanza 1 (X25519) of 1", refuse_dec(lv[[5]])))
      expect_identical(prompts$asked, asked)
      expect_false(file.exists(file.path(dir, "out")))
      expect_false(tw_inspect(to_x)$pqc_passes)
      expect_true(tw_inspect(to_pq)$pqc_passes)
      expect_identical(format(tw_inspect(x_file))[6], "  policy:    refused by AGE_PQC_REQUIRED=YES")
      expect_identical(format(tw_inspect(to_pw))[6], "  policy:    passes AGE_PQC_REQUIRED=YES")
    } else {
      expect_identical(tw_decrypt(to_x, x2, as = "text"), "legacy", label = label)
      expect_identical(tw_read_rds(saved, identity = x), 1:3, label = label)
      expect_true(tw_inspect(to_x)$pqc_passes, label = label)
      expect_length(format(tw_inspect(to_x)), 5)
    }
    expect_identical(tw_inspect(to_x)$pqc_policy, if (is.null(level) || !nzchar(level))
      "ALLOW_INSECURE" else level)
  }
  # Values are taken as the other age tools take them: exactly.
  for (bad in list(list("yes", ""), list(TRUE, ""), list(NULL, "1"))) {
    local_policy(bad[[1]], bad[[2]])
    expect_tw_error(tw_encrypt("x", x), "encrypt", sprintf(
      "%s must be \"YES\", \"ALLOW_ONLY_DECRYPT\" or \"ALLOW_INSECURE\"",
      if (is.null(bad[[1]])) from_env else from_option))
  }
})
