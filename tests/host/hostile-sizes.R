# What oversized age headers cost tarnwell before any authentication: the
# time and the peak memory of tw_decrypt_file() on crafted files, none of
# which any identity opens. Not a test; a measurement, printed as a table.
#   R_LIBS=.rlib Rscript tests/host/hostile-sizes.R
# Each file is decrypted in a fresh R process, so that the peak resident
# memory it reports (above that process's own at the start) is the call's.
suppressMessages(library(tarnwell))
args <- commandArgs(TRUE)

peak_mib <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Child mode: decrypt one file with k fresh identities, print one line.
if (length(args) == 3 && args[1] == "measure") {
  k <- as.integer(args[3])
  p <- tempfile()
  lines <- unlist(lapply(seq_len(k), function(i) {
    tw_write_identity(tw_keygen(), p, overwrite = TRUE)
    readLines(p)
  }))
  writeLines(lines, p)
  id <- tw_identity(p)
  gc()
  base <- peak_mib()
  t <- system.time(msg <- tryCatch({
    tw_decrypt_file(args[2], tempfile(), identity = id)
    "opened"
  }, error = conditionMessage))
  cat(sprintf("%8.2f s %+8.0f MiB  %s\n", t[["elapsed"]], peak_mib() - base, msg))
  quit(save = "no")
}

version <- charToRaw("age-encryption.org/v1\n")
# A MAC line and a nonce: never checked, since no identity matches.
tail_bytes <- c(charToRaw(paste0("--- ", strrep("A", 43), "\n")), as.raw(seq_len(16)))

write_file <- function(parts) {
  path <- tempfile()
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(version, con)
  for (p in parts) writeBin(p, con)
  writeBin(tail_bytes, con)
  path
}

# n X25519 stanzas, each tried with every identity (none matches): one
# genuine stanza for a fresh key, repeated, costs what n different ones do.
x25519_file <- function(n) {
  ct <- tw_encrypt(raw(0), tw_recipients(tw_keygen()))
  lines <- strsplit(rawToChar(ct[seq_len(grepRaw("\n---", ct, fixed = TRUE))]), "\n")[[1]]
  write_file(list(rep(charToRaw(paste0(lines[2], "\n", lines[3], "\n")), n)))
}

# One unrecognised stanza with n full body lines ("A" * 64 decodes to zeros).
body_file <- function(n) {
  line <- charToRaw(paste0(strrep("A", 64), "\n"))
  write_file(c(list(charToRaw("-> junk\n")), rep(list(rep(line, 10000)), n %/% 10000),
               list(rep(line, n %% 10000)), list(charToRaw("\n"))))
}

# n unrecognised stanzas of six bytes each.
tiny_file <- function(n) {
  stanza <- charToRaw("-> a\n\n")
  write_file(c(rep(list(rep(stanza, 100000)), n %/% 100000), list(rep(stanza, n %% 100000))))
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
measure <- function(label, path, k = 1) {
  size <- file.size(path)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "measure", shQuote(path), k), stdout = TRUE)
  unlink(path)
  cat(sprintf("%-36s %9.1f MiB %s\n", label, size / 2^20, out))
}

cat(sprintf("%-36s %13s %10s %12s  %s\n", "case", "file", "time", "peak RSS", "result"))
measure("1024 X25519 stanzas, 1 identity", x25519_file(1024))
measure("1024 X25519 stanzas, 4 identities", x25519_file(1024), 4)
measure("1025 X25519 stanzas, 1 identity", x25519_file(1025))
measure("1000000 X25519 stanzas, 1 identity", x25519_file(1e6))
measure("1 stanza of 32000 body lines", body_file(32000))
measure("1 stanza of 1000000 body lines", body_file(1e6))
measure("1024 six-byte stanzas", tiny_file(1024))
measure("10000000 six-byte stanzas", tiny_file(1e7))
