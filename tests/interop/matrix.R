# Interoperability matrix: tarnwell against the `age`/`age-keygen` commands
# and the age-encryption package on Node.js (peer.mjs beside this file).
# Every cell is a real round trip through files; plaintexts are compared
# byte for byte. Run from the repository root with the package installed:
#
#   Rscript tests/interop/matrix.R
#
# A peer that is not installed skips its cells with a message; with CI=true
# it fails them instead. The hybrid post-quantum cells of `age` need age 1.3
# or later: an older `age` (Debian 12 has 1.1.1) skips them, with CI=true
# too, and says why. TW_INTEROP_SEED fixes the random plaintexts,
# TW_INTEROP_VERBOSE=1 prints every cell. Exit status 1 when a cell failed.

suppressPackageStartupMessages(library(tarnwell))
# The X25519 cells use legacy keys on purpose (Debian's age 1.1.1 reads no
# other public-key type): no warning about them.
options(tarnwell.legacy_warning = FALSE)

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg) == 1) dirname(normalizePath(sub("^--file=", "", arg))) else "tests/interop"
})
peer_js <- file.path(script_dir, "peer.mjs")
in_ci <- identical(Sys.getenv("CI"), "true")
verbose <- identical(Sys.getenv("TW_INTEROP_VERBOSE"), "1")

# Plaintext sizes: empty, one byte, around the 64 KiB payload chunk, and
# about 3 MiB (48 full chunks and a partial one).
sizes <- c(0, 1, 65535, 65536, 65537, 3 * 1048576 + 1000)
# Passphrases are used as UTF-8 bytes by every implementation.
pass <- "interop: correct horse \u00fc\u00f1\u00ee battery \u2603"
low_wf <- 10L

# ---- running programs ------------------------------------------------------

`%||%` <- function(a, b) if (is.null(a)) b else a

# Runs a program; returns its output lines, or stops with its output as the
# message when it exits non-zero. With `to`, standard output goes to that
# file instead. Nothing waits on the terminal: standard input is /dev/null
# unless given.
run <- function(cmd, args = character(), stdin = "/dev/null", to = NULL) {
  if (is.null(to)) {
    out <- suppressWarnings(system2(cmd, shQuote(args), stdout = TRUE, stderr = TRUE,
                                    stdin = stdin))
    status <- attr(out, "status") %||% 0L
  } else {
    err <- tempfile("stderr-", work)
    on.exit(unlink(err))
    status <- suppressWarnings(system2(cmd, shQuote(args), stdout = to, stderr = err,
                                       stdin = stdin))
    out <- readLines(err, warn = FALSE)
  }
  if (status != 0) {
    stop(sprintf("%s exited with status %d: %s", basename(cmd), status,
                 paste(out, collapse = " | ")), call. = FALSE)
  }
  out
}

# `age` reads passphrases from the terminal only: run it under a
# pseudo-terminal made by script(1), with the answers typed ahead. A
# prompt left waiting ends after a minute instead of stalling the run.
run_pty <- function(args, answers) {
  typed <- tempfile("answers-", work)
  writeBin(charToRaw(paste0(paste(enc2utf8(answers), collapse = "\n"), "\n")), typed)
  on.exit(unlink(typed))
  command <- paste(shQuote(c("age", args)), collapse = " ")
  run("timeout", c("60", "script", "-qec", command, "/dev/null"), stdin = typed)
}

node <- function(...) run("node", c(peer_js, ...))

# tarnwell in a child R process under the C locale (as under cron, in
# containers and CI), with the passphrase read from a file: a string of
# the file's bytes in the native encoding, which must be used unchanged.
tw_c_locale <- function(code) {
  script <- tempfile("c-locale-", work, fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(tarnwell))",
               sprintf("pass <- readLines(%s, warn = FALSE)", deparse(pass_file())), code),
             script)
  run("env", c("LC_ALL=C", file.path(R.home("bin"), "Rscript"), script))
}

# The passphrase goes to the Node peer in a file, as exact UTF-8 bytes
# whatever the locale.
pass_file <- function() {
  path <- file.path(work, "passphrase")
  if (!file.exists(path)) writeBin(charToRaw(enc2utf8(pass)), path)
  path
}

bytes <- function(path) readBin(path, "raw", file.size(path))

check_same <- function(path, expected) {
  got <- bytes(path)
  if (!identical(got, expected)) {
    stop(sprintf("plaintext differs: %d bytes back, %d expected", length(got),
                 length(expected)), call. = FALSE)
  }
}

is_armored <- function(path) {
  begin <- "-----BEGIN AGE ENCRYPTED FILE-----"
  identical(readBin(path, "raw", nchar(begin)), charToRaw(begin))
}

# ---- the peers ---------------------------------------------------------------

age_encrypt <- function(input, output, recipients, armor) {
  run("age", c("-e", if (armor) "-a", as.vector(rbind("-r", recipients)), "-o", output, input))
}
# age creates its -o file only when it writes the first plaintext byte, so
# an empty plaintext leaves none: decrypt to standard output instead.
age_decrypt <- function(input, output, keyfile) {
  run("age", c("-d", "-i", keyfile, input), to = output)
}
age_encrypt_pass <- function(input, output, armor) {
  run_pty(c("-p", if (armor) "-a", "-o", output, input), c(pass, pass))
}
# Under the pseudo-terminal standard output is the terminal: use -o, and
# take a missing output file after success as the empty plaintext.
age_decrypt_pass <- function(input, output) {
  unlink(output)
  run_pty(c("-d", "-o", output, input), pass)
  if (!file.exists(output)) file.create(output)
}
node_encrypt <- function(input, output, recipients = NULL, work_factor = NULL, armor) {
  if (is.null(recipients)) {
    node("encrypt", "-P", pass_file(), if (!is.null(work_factor)) c("-w", work_factor),
         if (armor) "-a", input, output)
  } else {
    node("encrypt", as.vector(rbind("-r", recipients)), if (armor) "-a", input, output)
  }
}
node_decrypt <- function(input, output, keyfile = NULL) {
  if (is.null(keyfile)) node("decrypt", "-P", pass_file(), input, output)
  else node("decrypt", "-i", keyfile, input, output)
}

# tarnwell, through the in-memory functions or the file routines.
tw_enc <- function(api, input, output, recipients = NULL, passphrase = NULL,
                   armor, work_factor = 18L) {
  # work_factor goes with a passphrase only.
  key <- if (is.null(recipients)) list(passphrase = passphrase, work_factor = work_factor)
         else list(recipients = recipients)
  if (api == "file") {
    do.call(tw_encrypt_file, c(list(input, output, armor = armor), key))
  } else {
    out <- do.call(tw_encrypt, c(list(bytes(input), armor = armor), key))
    writeBin(if (armor) charToRaw(paste0(out, "\n")) else out, output)
  }
}
tw_dec <- function(api, input, output, identity = NULL, passphrase = NULL) {
  if (api == "file") {
    tw_decrypt_file(input, output, identity = identity, passphrase = passphrase)
  } else {
    # Armored text as R reads it: a vector of lines.
    x <- if (is_armored(input)) readLines(input) else bytes(input)
    writeBin(tw_decrypt(x, identity = identity, passphrase = passphrase), output)
  }
}

# ---- cells -------------------------------------------------------------------

tally <- new.env()
tally$pass <- 0L
tally$fail <- 0L
tally$skip <- 0L
tally$group <- c(pass = 0L, fail = 0L, skip = 0L)
tally$failures <- character()

record <- function(outcome, name, why = "", took = NA, quiet = FALSE) {
  tally[[outcome]] <- tally[[outcome]] + 1L
  tally$group[[outcome]] <- tally$group[[outcome]] + 1L
  label <- c(pass = "ok  ", fail = "FAIL", skip = "skip")[[outcome]]
  line <- sprintf("  %s %s%s", label, name, if (nzchar(why)) paste0(": ", why) else "")
  if (outcome == "fail") tally$failures <- c(tally$failures, line)
  if (verbose && !is.na(took)) line <- sprintf("%s [%.1f s]", line, took)
  if (verbose || (outcome != "pass" && !quiet)) cat(line, "\n", sep = "")
}

group <- function(title) {
  cat(title, "\n", sep = "")
  tally$group[] <- 0L
}
end_group <- function() {
  g <- tally$group
  cat(sprintf("  -> %d passed, %d failed, %d skipped\n", g[["pass"]], g[["fail"]], g[["skip"]]))
}

# One cell: `needs` names the peers it runs; `body` stops on failure. A
# missing peer skips the cell, or fails it in CI; a peer that is installed
# but too old for what the cell needs (peer_too_old) skips it in any case.
cell <- function(name, needs, body) {
  missing <- setdiff(needs, names(which(peers)))
  if (length(missing) > 0) {
    old <- intersect(missing, names(peer_too_old))
    if (length(old) > 0) {
      # Said once at the start; listed only with TW_INTEROP_VERBOSE=1.
      record("skip", name, peer_too_old[[old[1]]], quiet = TRUE)
    } else {
      why <- sprintf("%s not available", paste(missing, collapse = ", "))
      record(if (in_ci) "fail" else "skip", name, why)
    }
    return(invisible(FALSE))
  }
  t0 <- proc.time()[["elapsed"]]
  ok <- tryCatch({
    body()
    TRUE
  }, error = function(e) {
    record("fail", name, gsub("\\s+", " ", conditionMessage(e)), proc.time()[["elapsed"]] - t0)
    FALSE
  })
  if (ok) record("pass", name, took = proc.time()[["elapsed"]] - t0)
  invisible(ok)
}

# tarnwell writes a file once (`write` returns its path or stops); each peer
# that reads it is a cell of its own and fails with the writer's error.
produce <- function(write) {
  tryCatch(write(), error = function(e) structure(conditionMessage(e), class = "produce_error"))
}
from <- function(file) {
  if (inherits(file, "produce_error")) stop("tarnwell could not write the file: ", file, call. = FALSE)
  file
}

size_label <- function(n) if (n >= 1048576) sprintf("%.1fMiB", n / 1048576) else sprintf("%dB", n)

# What a round-trip cell moves: plaintext i to n recipients, matching key k.
what_of <- function(i, n, armor, api, k) {
  sprintf("%s, %d recipient%s, %s, tarnwell %s, key from %s", size_label(sizes[i]), n,
          if (n == 1) "" else "s", if (armor) "armored" else "binary", api, k$name)
}

# tarnwell encrypts plaintext i once; each peer named in `readers` (peer =
# the peer that must be present for it) decrypts that file with k's key
# file, in a cell of its own.
tarnwell_to_peers <- function(what, i, recipients, armor, api, k, out, readers) {
  file <- produce(function() {
    tw_enc(api, plain_file[i], out, recipients = recipients, armor = armor)
    out
  })
  for (reader in names(readers)) {
    cell(paste0("tarnwell -> ", reader, ": ", what), unique(c(readers[[reader]], k$needs)), function() {
      back <- tempfile("back-", work)
      if (reader == "age") age_decrypt(from(file), back, k$file)
      else node_decrypt(from(file), back, keyfile = k$file)
      check_same(back, plain[[i]])
    })
  }
}

# `peer` ("age" or "node", needing the peers `needs`) encrypts plaintext i
# to the recipients; tarnwell decrypts with k's key file.
peer_to_tarnwell <- function(peer, needs, what, i, recipients, armor, api, k, name) {
  cell(paste(peer, "-> tarnwell:", what), unique(c(needs, k$needs)), function() {
    enc <- at(name)
    if (peer == "age") age_encrypt(plain_file[i], enc, recipients, armor)
    else node_encrypt(plain_file[i], enc, recipients = recipients, armor = armor)
    out <- at(name, ".out")
    tw_dec(api, enc, out, identity = k$file)
    check_same(out, plain[[i]])
  })
}

# ---- set-up -------------------------------------------------------------------

work <- tempfile("tw-interop-")
dir.create(work)
at <- function(...) file.path(work, paste0(...))

has <- function(cmd) nzchar(Sys.which(cmd))
peers <- c(age = has("age") && has("age-keygen"), pty = has("script"), node = FALSE,
           "age-pq" = FALSE)
peer_too_old <- character()
# Hybrid post-quantum keys came with age 1.3 (age-keygen -pq).
if (peers[["age"]]) {
  age_version <- run("age", "--version")[1]
  number <- tryCatch(numeric_version(sub("[^0-9.].*$", "", sub("^v", "", age_version))),
                     error = function(e) numeric_version("0"))
  if (number >= "1.3") {
    peers[["age-pq"]] <- TRUE
  } else {
    peer_too_old[["age-pq"]] <- sprintf(
      "age %s predates the hybrid post-quantum type (age 1.3); these cells cannot run", age_version)
  }
}
node_why <- "node is not installed"
if (has("node")) {
  probe <- tryCatch(node("keygen"), error = function(e) e)
  if (inherits(probe, "error")) {
    said <- strsplit(conditionMessage(probe), " | ", fixed = TRUE)[[1]]
    node_why <- paste("the age-encryption peer does not run:",
                      c(grep("Error", said, value = TRUE), said)[1])
  } else {
    peers[["node"]] <- TRUE
    node_key_lines <- probe
  }
}

seed <- as.integer(Sys.getenv("TW_INTEROP_SEED", as.integer(Sys.time()) %% 100000L))
set.seed(seed)
plain <- lapply(sizes, function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L))
plain_file <- vapply(seq_along(sizes), function(i) {
  path <- at("plain-", sizes[i])
  writeBin(plain[[i]], path)
  path
}, "")

# The pinned peer version, as recorded in the lock file.
node_pkg <- local({
  lock <- readLines(file.path(script_dir, "package-lock.json"))
  at_pkg <- grep('"node_modules/age-encryption": {', lock, fixed = TRUE)
  if (length(at_pkg) == 1) sub('.*"version": "([^"]+)".*', "\\1", lock[at_pkg + 1]) else "?"
})
cat(sprintf("interop: tarnwell %s; age %s; age-encryption %s on node %s; seed %d\n",
            utils::packageVersion("tarnwell"),
            if (peers[["age"]]) run("age", "--version")[1] else "(missing)",
            node_pkg,
            if (has("node")) run("node", "--version")[1] else "(missing)", seed))
if (!peers[["age"]]) cat("interop: the age command is not installed\n")
if (length(peer_too_old) > 0) cat("interop: ", peer_too_old[[1]], " (skipped, also in CI)\n", sep = "")
if (!peers[["pty"]]) cat("interop: script(1) is not installed; no pseudo-terminal for age -p\n")
if (!peers[["node"]]) cat("interop: ", node_why, "\n", sep = "")
if (!all(peers[setdiff(names(peers), names(peer_too_old))])) {
  cat(if (in_ci) "interop: CI=true, so cells of missing peers FAIL\n"
      else "interop: cells of missing peers are SKIPPED (they fail when CI=true)\n")
}

# X25519 keys, made as legacy keys explicitly (tarnwell makes hybrid keys by
# default). The matching identity of a cell comes in turn from each of the
# three implementations; the other recipients of three-recipient files are
# decoys.
keys <- list()
tw_id <- tw_keygen(pq = FALSE)
tw_write_identity(tw_id, at("tarnwell.key"))
keys$tarnwell <- list(file = at("tarnwell.key"), recipient = tw_recipients(tw_id), needs = character())
if (peers[["age"]]) {
  run("age-keygen", c("-o", at("age.key")))
  keys$age <- list(file = at("age.key"), recipient = run("age-keygen", c("-y", at("age.key"))),
                   needs = "age")
}
if (peers[["node"]]) {
  writeLines(node_key_lines[1], at("node.key"))
  keys$node <- list(file = at("node.key"), recipient = node_key_lines[2], needs = "node")
}
# A key whose peer is missing is replaced by tarnwell's so the cell can
# still run for the other side (and is skipped or failed for its own).
key_for <- function(j) {
  name <- c("tarnwell", "age", "node")[(j %% 3) + 1]
  k <- keys[[name]] %||% modifyList(keys$tarnwell, list(needs = name))
  k$name <- name
  k
}
decoys <- vapply(1:2, function(i) tw_recipients(tw_keygen(pq = FALSE)), "")
recipients_for <- function(k, n) if (n == 1) k$recipient else c(decoys, k$recipient)

# Hybrid post-quantum keys, tarnwell's default, the same way: the matching
# one from tarnwell, the Node.js peer and (1.3 or later) age-keygen -pq in
# turn.
pq_keys <- list()
tw_pq <- tw_keygen()
tw_write_identity(tw_pq, at("tarnwell-pq.key"))
pq_keys$tarnwell <- list(file = at("tarnwell-pq.key"), recipient = tw_recipients(tw_pq),
                         needs = character())
if (peers[["node"]]) {
  lines <- node("keygen", "-pq")
  writeLines(lines[1], at("node-pq.key"))
  pq_keys$node <- list(file = at("node-pq.key"), recipient = lines[2], needs = "node")
}
if (peers[["age-pq"]]) {
  run("age-keygen", c("-pq", "-o", at("age-pq.key")))
  pq_keys$age <- list(file = at("age-pq.key"), recipient = run("age-keygen", c("-y", at("age-pq.key"))),
                      needs = "age-pq")
}
# An age too old for hybrid keys gives none: the other peers' keys take
# its turns.
pq_key_names <- c("tarnwell", "node", if (!"age-pq" %in% names(peer_too_old)) "age")
pq_key_for <- function(j) {
  name <- pq_key_names[(j %% length(pq_key_names)) + 1]
  k <- pq_keys[[name]] %||% modifyList(pq_keys$tarnwell, list(needs = if (name == "age") "age-pq" else name))
  k$name <- name
  k
}
pq_decoy <- tw_recipients(tw_keygen())
pq_recipients_for <- function(k, n) if (n == 1) k$recipient else c(pq_decoy, k$recipient)

# tarnwell's side of a cell alternates between the in-memory functions and
# the file routines, so that each API meets every size and both armor forms.
api_for <- function(i, extra = 0) c("memory", "file")[(i + extra) %% 2 + 1]

main <- function() {
  # ---- key files -------------------------------------------------------------
  group("key files")
  cell("age-keygen key file loads with tw_identity(); recipient equals age-keygen -y", "age", function() {
    id <- tw_identity(keys$age$file)
    stopifnot(identical(tw_recipients(id), keys$age$recipient))
  })
  cell("age-keygen key file: tw_recipients() equals its '# public key:' line", "age", function() {
    line <- grep("^# public key: ", readLines(keys$age$file), value = TRUE)
    stopifnot(identical(tw_recipients(keys$age$file), sub("^# public key: ", "", line)))
  })
  cell("tw_write_identity() key file: age-keygen -y equals tw_recipients()", "age", function() {
    stopifnot(identical(run("age-keygen", c("-y", keys$tarnwell$file)), keys$tarnwell$recipient))
  })
  cell("tw_write_identity() key file with three keys: age-keygen -y lists all three", "age", function() {
    tw_write_identity(tw_keygen(pq = FALSE), at("extra.key"))
    several <- tw_identity(c(keys$tarnwell$file, keys$age$file, at("extra.key")))
    tw_write_identity(several, at("three.key"))
    stopifnot(identical(run("age-keygen", c("-y", at("three.key"))), tw_recipients(several)),
              length(tw_recipients(several)) == 3)
  })
  cell("tw_write_identity() key file works with age -d -i (age -e to tw_recipients())", "age", function() {
    age_encrypt(plain_file[3], at("k.age"), keys$tarnwell$recipient, armor = FALSE)
    age_decrypt(at("k.age"), at("k.out"), keys$tarnwell$file)
    check_same(at("k.out"), plain[[3]])
  })
  cell("node identity string loads with tw_identity(); recipient equals the node peer's", "node", function() {
    stopifnot(identical(tw_recipients(node_key_lines[1]), node_key_lines[2]))
  })
  cell("tw_write_identity() key file with two keys: the node peer derives the same recipients", "node", function() {
    two <- tw_identity(c(keys$tarnwell$file, keys$node$file))
    tw_write_identity(two, at("two.key"))
    stopifnot(identical(node("recipients", at("two.key")), tw_recipients(two)))
  })
  end_group()

  # ---- passphrase-protected key files ----------------------------------------
  # age asks for an encrypted key file's passphrase on the terminal, as for
  # any passphrase; the Node.js peer has no encrypted key files, so its
  # side decrypts or encrypts the key file's text with the passphrase.
  group("passphrase-protected key files")
  cell("age-keygen | age -p -a (pseudo-terminal) -> tw_identity(passphrase =): recipient equals age-keygen -y", c("age", "pty"), function() {
    locked <- at("age-key.age")
    age_encrypt_pass(keys$age$file, locked, armor = TRUE)
    stopifnot(identical(tw_recipients(tw_identity(locked, passphrase = pass)), keys$age$recipient))
  })
  cell("tw_write_identity(passphrase =) (work factor 18) -> age -d -i key.age (pseudo-terminal) decrypts age -e's file", c("age", "pty"), function() {
    locked <- at("tw-key.age")
    tw_write_identity(tw_id, locked, passphrase = pass)
    enc <- at("to-locked.age")
    age_encrypt(plain_file[3], enc, keys$tarnwell$recipient, armor = FALSE)
    out <- at("to-locked.out")
    run_pty(c("-d", "-i", locked, "-o", out, enc), pass)
    check_same(out, plain[[3]])
  })
  cell("tw_write_identity(passphrase =) with X25519 and hybrid keys -> node decrypts it with the passphrase; same recipients, and the key opens tarnwell's file", "node", function() {
    both <- tw_identity(c(keys$tarnwell$file, pq_keys$tarnwell$file))
    locked <- at("tw-both.age")
    tw_write_identity(both, locked, passphrase = pass, work_factor = low_wf)
    node_decrypt(locked, at("tw-both.txt"))
    stopifnot(identical(node("recipients", at("tw-both.txt")), tw_recipients(both)))
    enc <- at("to-both.age")
    tw_encrypt_file(plain_file[4], enc, recipients = tw_recipients(pq_keys$tarnwell$file))
    node_decrypt(enc, at("to-both.out"), keyfile = at("tw-both.txt"))
    check_same(at("to-both.out"), plain[[4]])
  })
  cell("node encrypts a key file to a passphrase, armored -> tw_identity(passphrase =): recipient equals the node peer's", "node", function() {
    locked <- at("node-key.age")
    node_encrypt(keys$node$file, locked, work_factor = low_wf, armor = TRUE)
    stopifnot(identical(tw_recipients(tw_identity(locked, passphrase = pass)), keys$node$recipient))
  })
  end_group()

  # ---- recipients files ------------------------------------------------------
  group("recipients files")
  cell("tw_recipients() written as a recipients file -> age -e -R; tarnwell decrypts with each key", "age", function() {
    ids <- list(tw_id, tw_keygen(pq = FALSE))
    list_file <- at("tw-recipients.txt")
    writeLines(c("# written by tarnwell", tw_recipients(ids[[1]]), "", tw_recipients(ids[[2]])),
               list_file)
    enc <- at("age-R.age")
    run("age", c("-e", "-R", list_file, "-o", enc, plain_file[3]))
    for (id in ids) {
      out <- at("age-R.out")
      tw_decrypt_file(enc, out, identity = id, overwrite = TRUE)
      check_same(out, plain[[3]])
    }
  })
  cell("age-keygen -y and node recipients in one file -> tw_read_recipients(); tarnwell encrypts to the file for age -d and node", c("age", "node"), function() {
    list_file <- at("peer-recipients.txt")
    writeLines(c("# age-keygen -y", run("age-keygen", c("-y", keys$age$file)), "",
                 "# node", keys$node$recipient), list_file)
    stopifnot(identical(tw_read_recipients(list_file), c(keys$age$recipient, keys$node$recipient)))
    enc <- at("to-list.age")
    tw_encrypt_file(plain_file[5], enc, recipients = list_file)
    age_decrypt(enc, at("to-list-age.out"), keys$age$file)
    check_same(at("to-list-age.out"), plain[[5]])
    node_decrypt(enc, at("to-list-node.out"), keyfile = keys$node$file)
    check_same(at("to-list-node.out"), plain[[5]])
  })
  cell("node hybrid recipients in a file -> tw_read_recipients(); tarnwell encrypts to the file for node", "node", function() {
    list_file <- at("pq-recipients.txt")
    writeLines(c("# hybrid", pq_keys$node$recipient, pq_decoy), list_file)
    stopifnot(identical(tw_read_recipients(list_file), c(pq_keys$node$recipient, pq_decoy)))
    enc <- at("to-pq-list.age")
    writeBin(tw_encrypt(plain[[2]], list_file), enc)
    node_decrypt(enc, at("to-pq-list.out"), keyfile = pq_keys$node$file)
    check_same(at("to-pq-list.out"), plain[[2]])
  })
  end_group()

  # ---- R objects -------------------------------------------------------------
  # tw_save_rds() writes what saveRDS() writes, encrypted: a peer decrypts
  # it for readRDS(); and tw_read_rds() reads saveRDS() files a peer
  # encrypted. The object crosses several payload chunks.
  group("R objects")
  object <- list(x = seq(0, 1, length.out = 2e5), cars = mtcars, note = "interop")
  for (compress in c(TRUE, FALSE)) {
    how <- if (compress) "gzip" else "uncompressed"
    for (reader in c("age", "node")) {
      armor <- reader == "node"
      cell(sprintf("tw_save_rds(compress = %s%s) -> %s decrypts -> readRDS()", compress,
                   if (armor) ", armor = TRUE" else "", reader), reader, function() {
        k <- keys[[reader]]
        enc <- at("obj-", reader, "-", how, ".rds.age")
        tw_save_rds(object, enc, recipients = k$recipient, armor = armor, compress = compress)
        back <- at("obj-", reader, "-", how, ".rds")
        if (reader == "age") age_decrypt(enc, back, k$file)
        else node_decrypt(enc, back, keyfile = k$file)
        reference <- at("obj-", how, ".rds")
        saveRDS(object, reference, compress = compress)
        check_same(back, bytes(reference))
        stopifnot(identical(readRDS(back), object))
      })
      cell(sprintf("saveRDS(compress = %s) -> %s encrypts -> tw_read_rds()", compress, reader),
           reader, function() {
        plain_rds <- at("saved-", how, ".rds")
        saveRDS(object, plain_rds, compress = compress)
        enc <- at("saved-", reader, "-", how, ".rds.age")
        if (reader == "age") age_encrypt(plain_rds, enc, tw_recipients(tw_id), armor = FALSE)
        else node_encrypt(plain_rds, enc, recipients = tw_recipients(tw_id), armor = TRUE)
        stopifnot(identical(tw_read_rds(enc, identity = tw_id), object))
      })
    }
  }
  cell("saveRDS(compress = \"xz\") -> age encrypts -> tw_read_rds() refuses it, saying why", "age", function() {
    plain_rds <- at("saved-xz.rds")
    saveRDS(object, plain_rds, compress = "xz")
    enc <- at("saved-xz.rds.age")
    age_encrypt(plain_rds, enc, tw_recipients(tw_id), armor = FALSE)
    err <- tryCatch(tw_read_rds(enc, identity = tw_id), error = function(e) e)
    stopifnot(inherits(err, "tarnwell_error_content"), grepl("xz", conditionMessage(err)))
  })
  end_group()

  # ---- inspection ------------------------------------------------------------
  # tw_inspect() of the peers' files: stanza types, scrypt work factors and
  # the exact plaintext size, without a key.
  group("tw_inspect() of files from the peers")
  inspect_cell <- function(name, needs, make, types, work_factor, i) {
    for (armor in c(FALSE, TRUE)) {
      cell(sprintf("%s, %s, %s -> tw_inspect()", name, size_label(sizes[i]),
                   if (armor) "armored" else "binary"), needs, function() {
        enc <- at("inspect-", gsub("[^a-z]", "", name), if (armor) "-a")
        make(plain_file[i], enc, armor)
        info <- tw_inspect(enc)
        stopifnot(identical(info$armored, armor), identical(info$stanzas$type, types),
                  identical(info$stanzas$work_factor, work_factor),
                  identical(info$plaintext_size, as.numeric(sizes[i])),
                  identical(info$post_quantum, all(types == "mlkem768x25519")))
        if (!armor) stopifnot(info$header_size + info$payload_size == file.size(enc))
      })
    }
  }
  inspect_cell("age -e to two recipients", "age", function(input, enc, armor) {
    age_encrypt(input, enc, c(decoys[1], keys$tarnwell$recipient), armor)
  }, c("X25519", "X25519"), c(NA_integer_, NA_integer_), 5)
  inspect_cell("age -p (pseudo-terminal)", c("age", "pty"), function(input, enc, armor) {
    age_encrypt_pass(input, enc, armor)
  }, "scrypt", 18L, 2)
  inspect_cell("node to two hybrid recipients", "node", function(input, enc, armor) {
    node_encrypt(input, enc, recipients = c(pq_keys$node$recipient, pq_decoy), armor = armor)
  }, rep("mlkem768x25519", 2), c(NA_integer_, NA_integer_), 6)
  inspect_cell("node to a passphrase", "node", function(input, enc, armor) {
    node_encrypt(input, enc, work_factor = low_wf, armor = armor)
  }, "scrypt", low_wf, 4)
  end_group()

  # ---- X25519: tarnwell writes, both peers read ------------------------------
  group("X25519: tarnwell encrypts -> age -d and node decrypt")
  j <- 0
  for (i in seq_along(sizes)) for (n in c(1, 3)) for (armor in c(FALSE, TRUE)) {
    k <- key_for(j)
    api <- api_for(i, n == 3)
    tarnwell_to_peers(what_of(i, n, armor, api, k), i, recipients_for(k, n), armor, api, k,
                      at("tw-x-", j, if (armor) ".age.asc" else ".age"),
                      list(age = "age", node = "node"))
    j <- j + 1
  }
  end_group()

  # ---- X25519: peers write, tarnwell reads -----------------------------------
  for (peer in c("age", "node")) {
    group(sprintf("X25519: %s encrypts -> tarnwell decrypts", if (peer == "age") "age -e" else "node"))
    j <- 0
    for (i in seq_along(sizes)) for (n in c(1, 3)) for (armor in c(FALSE, TRUE)) {
      k <- key_for(j)
      api <- api_for(i, n == 1)
      peer_to_tarnwell(peer, peer, what_of(i, n, armor, api, k), i, recipients_for(k, n), armor,
                       api, k, paste0(peer, "-x-", j))
      j <- j + 1
    }
    end_group()
  }

  # ---- hybrid post-quantum keys ------------------------------------------------
  group("hybrid keys: key files")
  cell("node hybrid identity string loads with tw_identity(); recipient equals the node peer's", "node", function() {
    stopifnot(identical(tw_recipients(readLines(pq_keys$node$file)), pq_keys$node$recipient))
  })
  cell("tw_write_identity() key file with X25519 and hybrid keys: the node peer derives the same recipients", "node", function() {
    three <- tw_identity(c(keys$tarnwell$file, pq_keys$node$file, pq_keys$tarnwell$file))
    tw_write_identity(three, at("mixed.key"))
    stopifnot(identical(node("recipients", at("mixed.key")), tw_recipients(three)))
  })
  cell("age-keygen -pq key file loads with tw_identity(); recipient equals age-keygen -y", "age-pq", function() {
    stopifnot(identical(tw_recipients(pq_keys$age$file), pq_keys$age$recipient))
  })
  cell("tw_write_identity() hybrid key file: age-keygen -y equals tw_recipients()", "age-pq", function() {
    stopifnot(identical(run("age-keygen", c("-y", pq_keys$tarnwell$file)), pq_keys$tarnwell$recipient))
  })
  end_group()

  # One or two recipients (a hybrid decoy first), binary and armored, every
  # size once each way.
  group("hybrid: tarnwell encrypts -> node and age -d decrypt")
  j <- 0
  for (i in seq_along(sizes)) for (armor in c(FALSE, TRUE)) {
    k <- pq_key_for(j)
    n <- if ((i + armor) %% 2 == 0) 1 else 2
    api <- api_for(i, armor)
    tarnwell_to_peers(what_of(i, n, armor, api, k), i, pq_recipients_for(k, n), armor, api, k,
                      at("tw-pq-", j, if (armor) ".age.asc" else ".age"),
                      list(node = "node", age = "age-pq"))
    j <- j + 1
  }
  end_group()

  for (peer in c("node", "age")) {
    group(sprintf("hybrid: %s encrypts -> tarnwell decrypts", if (peer == "age") "age -e" else "node"))
    need <- if (peer == "age") "age-pq" else "node"
    j <- 0
    for (i in seq_along(sizes)) for (armor in c(FALSE, TRUE)) {
      k <- pq_key_for(j + 1)
      n <- if ((i + armor) %% 2 == 0) 2 else 1
      api <- api_for(i, !armor)
      peer_to_tarnwell(peer, need, what_of(i, n, armor, api, k), i, pq_recipients_for(k, n),
                       armor, api, k, paste0(peer, "-pq-", j))
      j <- j + 1
    }
    end_group()
  }

  # tarnwell refuses to write a file to hybrid and X25519 recipients (it
  # would be no stronger than X25519) and reads such files from others.
  group("hybrid: files mixing hybrid and X25519 recipients")
  cell("node encrypts to a hybrid and an X25519 recipient -> tarnwell reads it with either key (file, memory)", "node", function() {
    enc <- at("node-mixed.age")
    node_encrypt(plain_file[3], enc, recipients = c(pq_keys$node$recipient, keys$tarnwell$recipient),
                 armor = FALSE)
    tw_dec("file", enc, at("mixed-pq.out"), identity = pq_keys$node$file)
    check_same(at("mixed-pq.out"), plain[[3]])
    tw_dec("memory", enc, at("mixed-x.out"), identity = keys$tarnwell$file)
    check_same(at("mixed-x.out"), plain[[3]])
  })
  cell("tarnwell refuses a node hybrid recipient beside an X25519 one, writing nothing (file, memory)", "node", function() {
    for (api in c("file", "memory")) {
      out <- at("refused-", api)
      err <- tryCatch({
        tw_enc(api, plain_file[2], out, recipients = c(keys$tarnwell$recipient, pq_keys$node$recipient),
               armor = FALSE)
        NULL
      }, tarnwell_error_recipient = function(e) e)
      stopifnot(!is.null(err), grepl("cannot be mixed with X25519", conditionMessage(err)),
                !file.exists(out))
    }
  })
  end_group()

  # AGE_PQC_REQUIRED, as rage and age read it: YES refuses the peers'
  # X25519 files before any work and reads their hybrid ones.
  group("post-quantum policy: AGE_PQC_REQUIRED=YES")
  cell("age -e to X25519 -> tarnwell refuses it (policy), writing nothing; node hybrid file is read", c("age", "node"), function() {
    old <- Sys.getenv("AGE_PQC_REQUIRED")
    Sys.setenv(AGE_PQC_REQUIRED = "YES")
    on.exit(Sys.setenv(AGE_PQC_REQUIRED = old))
    enc <- at("policy-x.age")
    age_encrypt(plain_file[2], enc, keys$tarnwell$recipient, armor = FALSE)
    err <- tryCatch(tw_decrypt_file(enc, at("policy-x.out"), identity = keys$tarnwell$file),
                    tarnwell_error_policy = function(e) e)
    stopifnot(inherits(err, "tarnwell_error_policy"), !file.exists(at("policy-x.out")),
              !tw_inspect(enc)$pqc_passes)
    enc <- at("policy-pq.age")
    node_encrypt(plain_file[2], enc, recipients = pq_keys$tarnwell$recipient, armor = FALSE)
    tw_decrypt_file(enc, at("policy-pq.out"), identity = pq_keys$tarnwell$file)
    check_same(at("policy-pq.out"), plain[[2]])
  })
  end_group()

  # ---- passphrases: tarnwell writes, both peers read -------------------------
  group(sprintf("scrypt: tarnwell encrypts -> age -d (pseudo-terminal) and node decrypt"))
  j <- 0
  for (i in seq_along(sizes)) for (armor in c(FALSE, TRUE)) {
    # Work factor 18 (tarnwell's default) once, on the file routine.
    wf <- if (i == 4 && !armor) 18L else low_wf
    api <- if (wf == 18L) "file" else api_for(i, armor)
    out <- at("tw-p-", j, if (armor) ".age.asc" else ".age")
    file <- produce(function() {
      if (wf == 18L) tw_encrypt_file(plain_file[i], out, passphrase = pass, armor = armor)
      else tw_enc(api, plain_file[i], out, passphrase = pass, armor = armor, work_factor = wf)
      out
    })
    what <- sprintf("%s, %s, work factor %d%s, tarnwell %s", size_label(sizes[i]),
                    if (armor) "armored" else "binary", wf, if (wf == 18L) " (default)" else "", api)
    cell(paste("tarnwell -> age:", what), c("age", "pty"), function() {
      back <- tempfile("back-", work)
      age_decrypt_pass(from(file), back)
      check_same(back, plain[[i]])
    })
    cell(paste("tarnwell -> node:", what), "node", function() {
      back <- tempfile("back-", work)
      node_decrypt(from(file), back)
      check_same(back, plain[[i]])
    })
    j <- j + 1
  }
  end_group()

  # ---- passphrases: peers write, tarnwell reads ------------------------------
  group("scrypt: node encrypts -> tarnwell decrypts")
  j <- 0
  for (i in seq_along(sizes)) for (armor in c(FALSE, TRUE)) {
    wf <- if (i == 5 && armor) 18L else low_wf
    api <- api_for(i, armor)
    what <- sprintf("%s, %s, work factor %d, tarnwell %s", size_label(sizes[i]),
                    if (armor) "armored" else "binary", wf, api)
    cell(paste("node -> tarnwell:", what), "node", function() {
      enc <- at("node-p-", j)
      node_encrypt(plain_file[i], enc, work_factor = wf, armor = armor)
      out <- at("node-p-", j, ".out")
      tw_dec(api, enc, out, passphrase = pass)
      check_same(out, plain[[i]])
    })
    j <- j + 1
  }
  end_group()

  # ---- armor variants: peer output rewritten, tarnwell reads ----------------
  # The armored layouts the format allows beside the canonical one: "\r\n"
  # line ends, no line end after the end line, whitespace before the begin
  # line and after the end line. Each is made from a peer's own armored
  # file and read through both tarnwell APIs (raw bytes in memory).
  variants <- list(
    "CRLF line ends" = function(b) {
      nl <- which(b == as.raw(10))
      out <- raw(length(b) + length(nl))
      at_nl <- nl + seq_along(nl) - 1L
      out[-at_nl] <- b
      out[at_nl] <- as.raw(13)
      out
    },
    "no final newline" = function(b) b[-length(b)],
    "whitespace around the block" = function(b) c(charToRaw("\r\n \t\n"), b, charToRaw("\n \t\r\n\n"))
  )
  variants[["all three"]] <- function(b) variants[[3]](variants[[2]](variants[[1]](b)))
  group("armor variants: age and node armored output, rewritten -> tarnwell decrypts")
  j <- 0
  for (peer in c("age", "node")) for (v in names(variants)) {
    api <- api_for(j)
    cell(sprintf("%s -> %s -> tarnwell %s", peer, v, api), peer, function() {
      enc <- at("armor-", peer)
      if (!file.exists(enc)) {
        if (peer == "age") age_encrypt(plain_file[3], enc, keys$tarnwell$recipient, armor = TRUE)
        else node_encrypt(plain_file[3], enc, recipients = keys$tarnwell$recipient, armor = TRUE)
      }
      changed <- at("armor-", peer, "-", j)
      writeBin(variants[[v]](bytes(enc)), changed)
      out <- at("armor-", peer, "-", j, ".out")
      if (api == "file") tw_decrypt_file(changed, out, identity = keys$tarnwell$file)
      else writeBin(tw_decrypt(bytes(changed), identity = keys$tarnwell$file), out)
      check_same(out, plain[[3]])
    })
    j <- j + 1
  }
  end_group()

  # age -p always uses work factor 18: two cells.
  group("scrypt: age -p (pseudo-terminal) encrypts -> tarnwell decrypts")
  for (cs in list(list(i = 5, armor = FALSE, api = "file"), list(i = 2, armor = TRUE, api = "memory"))) {
    what <- sprintf("%s, %s, work factor 18, tarnwell %s", size_label(sizes[cs$i]),
                    if (cs$armor) "armored" else "binary", cs$api)
    cell(paste("age -p -> tarnwell:", what), c("age", "pty"), function() {
      enc <- at("age-p-", cs$i)
      age_encrypt_pass(plain_file[cs$i], enc, cs$armor)
      if (!file.exists(enc)) stop("age -p wrote no file", call. = FALSE)
      out <- at("age-p-", cs$i, ".out")
      tw_dec(cs$api, enc, out, passphrase = pass)
      check_same(out, plain[[cs$i]])
    })
  }
  end_group()

  # The non-ASCII passphrase typed into age, and read from a file by
  # tarnwell under LC_ALL=C: both ways.
  group("scrypt: non-ASCII passphrase, tarnwell under LC_ALL=C <-> age (pseudo-terminal)")
  cell("tarnwell (LC_ALL=C) -> age -d: 64KiB, binary, work factor 10, tarnwell file", c("age", "pty"), function() {
    enc <- at("c-locale.age")
    tw_c_locale(sprintf("tw_encrypt_file(%s, %s, passphrase = pass, work_factor = %dL)",
                        deparse(plain_file[3]), deparse(enc), low_wf))
    back <- tempfile("back-", work)
    age_decrypt_pass(enc, back)
    check_same(back, plain[[3]])
  })
  cell("age -p -> tarnwell (LC_ALL=C): 1B, armored, work factor 18, tarnwell file", c("age", "pty"), function() {
    enc <- at("age-p-c-locale")
    age_encrypt_pass(plain_file[2], enc, TRUE)
    out <- at("age-p-c-locale.out")
    tw_c_locale(sprintf("tw_decrypt_file(%s, %s, passphrase = pass)", deparse(enc), deparse(out)))
    check_same(out, plain[[2]])
  })
  end_group()
}

started <- proc.time()[["elapsed"]]
main()
unlink(work, recursive = TRUE)
if (length(tally$failures) > 0) {
  cat("interop: failed cells:\n", paste0(tally$failures, "\n"), sep = "")
}
cat(sprintf("interop: matrix took %.0f s\n", proc.time()[["elapsed"]] - started))
cat(sprintf("interop: %d passed, %d failed, %d skipped\n", tally$pass, tally$fail, tally$skip))
quit(status = if (tally$fail > 0) 1L else 0L, save = "no")
