# tarnwell against the tools around it, on this machine, in one table:
#   files of 1 GiB on the disk under <dir>: tarnwell's file routines against
#     `age` (which does not fsync) and against `dd bs=1M conv=fsync`, the
#     durable-copy floor, wall and CPU time (user + system, all threads);
#   256 MiB in memory from R: tw_encrypt() and tw_decrypt() (the first call
#     in a fresh R process, later calls, and a call after a pause of a few
#     seconds) against R -> temporary file -> `age` -> read back, and the
#     peak memory they add beyond the data;
#   scrypt at work factor 18 against OpenSSL's (Python's hashlib);
#   the AEAD inside the calls per CPU-second against its own rate
#   (bench_crypto), and key agreement (bench_x25519, bench_pq), when the
#   path of bench_crypto is given.
# Commands alternate, each round in another order, after a warm-up round;
# every figure is the median of the rounds.
#
# Usage: Rscript bench/compare.R <dir> [rounds [bench_crypto]]   (make bench runs it)
# Needs the package installed in .rlib, `age`, `dd` and `python3`.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2 && args[[1]] == "--memory-child") {
  # One fresh R process: the first in-memory calls and later ones, and the
  # peak memory each direction adds (see memory_child()).
  mode <- "child"
} else if (length(args) >= 2 && args[[1]] == "--floor-child") {
  # One fresh R process: what allocating and touching each call's result
  # costs without any crypto (see floor_child()).
  mode <- "floor"
} else {
  mode <- "main"
}

library(tarnwell)
# The keys are X25519 on purpose (below), in this process and its children.
options(tarnwell.legacy_warning = FALSE)

GiB <- 2^30
MiB <- 2^20
IDLE <- 3

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Peak resident memory from now on: the kernel's high-water mark, reset.
reset_peak <- function() cat("5", file = "/proc/self/clear_refs")

# Wall and CPU seconds of an expression run in this process (all threads).
timed <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

# Wall and CPU seconds of a command (the child's user and system time).
run <- function(cmd, args) {
  t0 <- proc.time()
  status <- system2(cmd, args, stdout = FALSE, stderr = FALSE)
  t <- proc.time() - t0
  if (status != 0) stop(cmd, " failed (status ", status, ")")
  c(wall = t[["elapsed"]], cpu = t[["user.child"]] + t[["sys.child"]])
}

memory_child <- function(dir) {
  key <- tw_identity(file.path(dir, "key.txt"))
  plain <- readBin(file.path(dir, "plain256"), "raw", 256 * MiB)
  sealed <- readBin(file.path(dir, "sealed256"), "raw", 257 * MiB)
  out <- c()
  for (direction in c("enc", "dec")) {
    call <- if (direction == "enc") {
      function() tw_encrypt(plain, key)
    } else {
      function() tw_decrypt(sealed, key)
    }
    invisible(gc())
    reset_peak()
    base <- status_kib("VmRSS")
    t <- timed(result <- call())
    out[[paste0(direction, "_peak")]] <- (status_kib("VmHWM") - base) * 1024
    out[[paste0(direction, "_first")]] <- t[["wall"]]
    rm(result)
    later <- c()
    latercpu <- c()
    for (i in 1:3) {
      t <- timed(result <- call())
      later[i] <- t[["wall"]]
      latercpu[i] <- t[["cpu"]]
      rm(result)
    }
    out[[paste0(direction, "_later")]] <- median(later)
    out[[paste0(direction, "_latercpu")]] <- median(latercpu)
    # After a pause, freed memory has gone back to the hypervisor on this
    # machine (free page reporting), and the result's memory is fresh again.
    invisible(gc())
    Sys.sleep(IDLE)
    out[[paste0(direction, "_idle")]] <- timed(result <- call())[["wall"]]
    rm(result)
  }
  route <- function(direction) {
    tmp <- file.path(dir, paste0("route-", Sys.getpid()))
    data <- if (direction == "enc") plain else sealed
    t <- timed({
      writeBin(data, tmp)
      age <- if (direction == "enc") {
        c("-e", "-r", tw_recipients(key), "-o", paste0(tmp, ".out"), tmp)
      } else {
        c("-d", "-i", file.path(dir, "key.txt"), "-o", paste0(tmp, ".out"), tmp)
      }
      if (system2("age", age) != 0) stop("age failed")
      back <- readBin(paste0(tmp, ".out"), "raw", file.size(paste0(tmp, ".out")))
    })
    unlink(c(tmp, paste0(tmp, ".out")))
    t[["wall"]]
  }
  for (direction in c("enc", "dec")) {
    out[[paste0("route_", direction)]] <- route(direction)
    invisible(gc())
    Sys.sleep(IDLE)
    out[[paste0("route_", direction, "_idle")]] <- route(direction)
  }
  cat(paste(names(out), out, sep = "=", collapse = " "), "\n")
}

# The floor of a first in-memory call: a raw vector of the result's size
# (encryption: the sealed size; decryption: the plaintext size) allocated
# and written once, in a fresh process, as the call's result is.
floor_child <- function(dir) {
  out <- c()
  sizes <- c(enc = file.size(file.path(dir, "sealed256")),
             dec = file.size(file.path(dir, "plain256")))
  for (direction in names(sizes)) {
    t <- timed({
      v <- raw(sizes[[direction]])
      v[seq(1, length(v), by = 4096)] <- as.raw(1)
    })
    out[[paste0(direction, "_floor")]] <- t[["wall"]]
    rm(v)
    invisible(gc())
  }
  cat(paste(names(out), out, sep = "=", collapse = " "), "\n")
}

if (mode == "child") {
  memory_child(args[[2]])
  quit(save = "no")
}
if (mode == "floor") {
  floor_child(args[[2]])
  quit(save = "no")
}

dir <- normalizePath(args[[1]], mustWork = TRUE)
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
benchcrypto <- if (length(args) >= 3) args[[3]] else ""
simd <- Sys.getenv("TARNWELL_SIMD")
variant <- if (nzchar(simd)) paste0("TARNWELL_SIMD=", simd) else "the fastest set on this CPU"
for (tool in c("age", "dd", "python3")) {
  if (!nzchar(Sys.which(tool))) stop("compare: ", tool, " is not installed")
}
threads <- .Call(tarnwell:::age_c_threads, NA_integer_)[[2]]

# The data: 1 GiB of random bytes (kept between runs), its first 256 MiB,
# a key, and files encrypted by age to decrypt.
path <- function(name) file.path(dir, name)
if (!isTRUE(file.size(path("plain")) == GiB)) {
  system2("head", c("-c", format(GiB, scientific = FALSE), "/dev/urandom"), stdout = path("plain"))
}
system2("head", c("-c", format(256 * MiB, scientific = FALSE), path("plain")),
        stdout = path("plain256"))
# X25519 keys: age 1.1.1 reads no others, and both tools then do the same
# work per file.
key <- tw_keygen(pq = FALSE)
unlink(path("key.txt"))
tw_write_identity(key, path("key.txt"))
recipient <- tw_recipients(key)
for (f in c("sealed", "sealed256")) unlink(path(f))
invisible(run("age", c("-e", "-r", recipient, "-o", path("sealed"), path("plain"))))
invisible(run("age", c("-e", "-r", recipient, "-o", path("sealed256"), path("plain256"))))

incache <- function(file) system2("cat", shQuote(file), stdout = FALSE)

# One timed command per entry, all of them per round, rotated; returns a
# matrix of rows wall, cpu and a column per command, medians over the
# rounds after the first.
rotate <- function(commands, input) {
  n <- length(commands)
  times <- array(NA, c(2, n, rounds), list(c("wall", "cpu"), names(commands), NULL))
  for (r in 0:rounds) {
    order <- ((seq_len(n) + r - 1) %% n) + 1
    for (i in order) {
      incache(input)
      t <- commands[[i]]()
      if (r > 0) times[, i, r] <- t
    }
  }
  apply(times, c(1, 2), median)
}

out <- path("out")
done <- function(t) {
  unlink(out)
  t
}
cat(sprintf("compare: %d rounds after a warm-up, %d threads, in %s; variant: %s\n", rounds,
            threads, dir, variant))
cat(sprintf("compare: load average at the start: %s\n",
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
# The AEAD's own rate over 64 MiB (bench_crypto, the set in use), bytes per
# second, to set beside what the whole calls reach per CPU-second. This
# machine's speed drifts by a third within minutes, so the AEAD is measured
# in the same rounds as the file calls it is set beside, one more command
# of the rotation; its rates are kept here, medians at the end.
aeadrates <- list(seal = numeric(), open = numeric())
aeadcommand <- function(what) {
  if (!nzchar(benchcrypto)) return(list())
  set <- if (nzchar(simd)) simd else "avx512|avx2"
  list(aead = function() {
    json <- system2(benchcrypto, c(sprintf("--benchmark_filter='BM_%s64m/(%s)/'", what, set),
                                   "--benchmark_format=json"), stdout = TRUE, stderr = FALSE)
    rates <- as.numeric(sub(".*: *([0-9.e+]+).*", "\\1",
                            grep("\"bytes_per_second\"", json, value = TRUE)))
    # The last: the fastest set.
    aeadrates[[what]] <<- c(aeadrates[[what]], if (length(rates)) rates[[length(rates)]] else NA)
    c(wall = NA, cpu = NA)
  })
}
enc <- rotate(c(list(
  tarnwell = function() done(timed(tw_encrypt_file(path("plain"), out, recipients = key))),
  age = function() done(run("age", c("-e", "-r", recipient, "-o", out, path("plain")))),
  dd = function() done(run("dd", c(paste0("if=", path("plain")), paste0("of=", out), "bs=1M",
                                   "conv=fsync", "status=none")))
), aeadcommand("seal")), path("plain"))
dec <- rotate(c(list(
  tarnwell = function() done(timed(tw_decrypt_file(path("sealed"), out, identity = key))),
  age = function() done(run("age", c("-d", "-i", path("key.txt"), "-o", out, path("sealed")))),
  dd = function() done(run("dd", c(paste0("if=", path("sealed")), paste0("of=", out), "bs=1M",
                                   "conv=fsync", "status=none")))
), aeadcommand("open")), path("sealed"))

# The kernel's copy of each input from the page cache into a process (read
# by dd into nothing), which every reading of a file pays: CPU time.
copy <- sapply(c(plain = "plain", sealed = "sealed"), function(f) {
  median(sapply(0:rounds, function(i) {
    incache(path(f))
    run("dd", c(paste0("if=", path(f)), "of=/dev/null", "bs=2M", "status=none"))[["cpu"]]
  })[-1])
})

# In memory: a fresh R process per round.
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
children <- lapply(seq_len(rounds + 1), function(i) {
  incache(path("plain256"))
  incache(path("sealed256"))
  line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--memory-child",
                                                         shQuote(dir)), stdout = TRUE)
  fields <- strsplit(strsplit(trimws(line[length(line)]), " ")[[1]], "=")
  setNames(as.numeric(vapply(fields, `[`, "", 2)), vapply(fields, `[`, "", 1))
})
mem <- apply(do.call(rbind, children[-1]), 2, median)
floors <- lapply(seq_len(rounds + 1), function(i) {
  line <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--floor-child",
                                                         shQuote(dir)), stdout = TRUE)
  fields <- strsplit(strsplit(trimws(line[length(line)]), " ")[[1]], "=")
  setNames(as.numeric(vapply(fields, `[`, "", 2)), vapply(fields, `[`, "", 1))
})
floor <- apply(do.call(rbind, floors[-1]), 2, median)

# scrypt at work factor 18: a passphrase file of nothing, against Python's
# hashlib (OpenSSL) deriving the same 32 bytes, each timed in its process.
pyscrypt <- paste(
  "import hashlib, time",
  "t = time.perf_counter()",
  "hashlib.scrypt(b'correct horse', salt=b'age-encryption.org/v1/scrypt' + bytes(16),",
  "               n=2**18, r=8, p=1, maxmem=2**30, dklen=32)",
  "print(time.perf_counter() - t)", sep = "\n")
# Each in rounds of its own, back to back after a warm-up. Right after the
# other tool, whose freed memory this machine hands out as fresh (see the
# README), tarnwell's call takes about 0.2 s longer, OpenSSL's hardly
# longer.
ours <- sapply(0:rounds, function(i) {
  timed(tw_encrypt(raw(0), passphrase = "correct horse", work_factor = 18))[["wall"]]
})[-1]
theirs <- sapply(0:rounds, function(i) {
  as.numeric(system2("python3", c("-c", shQuote(pyscrypt)), stdout = TRUE))
})[-1]
scrypt <- rbind(ours = ours, theirs = theirs)
scrypt <- apply(scrypt, 1, median)

unlink(c(path("sealed"), path("sealed256"), path("plain256"), path("key.txt"), out))

# The AEAD's rates of the rounds after the warm-up, medians.
aead <- vapply(aeadrates, function(r) if (length(r) > 1) median(r[-1]) else NA_real_, 0)

# Key agreement, CPU time per call (the set in use): medians of five
# repetitions of bench_x25519 and bench_pq, beside bench_crypto.
keyagree <- c(x25519 = NA, unwrap = NA, expand = NA)
if (nzchar(benchcrypto)) {
  median_us <- function(program, name) {
    json <- system2(file.path(dirname(benchcrypto), program),
                    c(sprintf("--benchmark_filter='^%s$'", name), "--benchmark_repetitions=5",
                      "--benchmark_report_aggregates_only=true", "--benchmark_format=json"),
                    stdout = TRUE, stderr = FALSE)
    at <- grep(sprintf("\"name\": \"%s_median\"", name), json)
    if (!length(at)) return(NA)
    field <- function(key) grep(sprintf("\"%s\"", key), json[at:length(json)], value = TRUE)[[1]]
    value <- as.numeric(sub(".*: *([0-9.e+-]+).*", "\\1", field("cpu_time")))
    unit <- sub(".*\"([a-z]+)\".*", "\\1", field("time_unit"))
    value * c(ns = 1e-3, us = 1, ms = 1e3)[[unit]]
  }
  keyagree[["x25519"]] <- median_us("bench_x25519", "BM_x25519")
  keyagree[["unwrap"]] <- median_us("bench_pq", "BM_pqunwrap")
  keyagree[["expand"]] <- median_us("bench_pq", "BM_pqexpand")
}

# The table.
row <- function(what, ours, ref, refname, goal, unit = "s", beside = "") {
  fmt <- function(x) {
    switch(unit, s = sprintf("%.2f s", x), x = sprintf("%.2f GiB/s", x),
           us = sprintf("%.1f µs", x),
           sprintf("%.0f MiB", x / MiB))
  }
  ratio <- ours / ref
  cat(sprintf("| %s | %s | %s %s%s | %.2f | %s %s |\n", what, fmt(ours), refname, fmt(ref),
              beside, ratio, goal, if (eval(parse(text = paste(ratio, goal)))) "met" else "MISSED"))
}
cat(sprintf("\nVariant: %s. A first call meets its goal when either of its two rows does.\n",
            variant))
cat("\n| what | tarnwell | against | ratio | goal |\n|---|---|---|---|---|\n")
row("file encryption 1 GiB, wall (fsync included)", enc["wall", "tarnwell"],
    enc["wall", "dd"], "dd conv=fsync", "<= 1.1",
    beside = sprintf(" (age, no fsync: %.2f s)", enc["wall", "age"]))
row("file encryption 1 GiB, CPU (user + system)", enc["cpu", "tarnwell"],
    enc["cpu", "age"], "age", "<= 0.8")
row("file decryption 1 GiB, wall (fsync included)", dec["wall", "tarnwell"],
    dec["wall", "dd"], "dd conv=fsync", "<= 1.1",
    beside = sprintf(" (age, no fsync: %.2f s)", dec["wall", "age"]))
row("file decryption 1 GiB, CPU (user + system)", dec["cpu", "tarnwell"],
    dec["cpu", "age"], "age", "<= 0.8")
if (!is.na(aead[["seal"]])) {
  # Bytes per CPU-second of the whole call (reading, writing, the header)
  # against the AEAD alone in memory: a lower bound of the AEAD's own rate
  # inside the call.
  row("file encryption, GiB per CPU-second of the whole call, against the AEAD alone",
      1 / enc["cpu", "tarnwell"], aead[["seal"]] / GiB, "seal 64 MiB", ">= 0.9", unit = "x")
  row("file decryption, GiB per CPU-second of the whole call, against the AEAD alone",
      1 / dec["cpu", "tarnwell"], aead[["open"]] / GiB, "open 64 MiB", ">= 0.9", unit = "x")
  # The same with the kernel's copy of the input counted beside the AEAD:
  # what the call adds of its own.
  row("file encryption, the same against the AEAD plus the kernel's copy of the input",
      1 / enc["cpu", "tarnwell"], 1 / (GiB / aead[["seal"]] + copy[["plain"]]),
      sprintf("seal, and dd to /dev/null %.2f s,", copy[["plain"]]), ">= 0.9", unit = "x")
  row("file decryption, the same against the AEAD plus the kernel's copy of the input",
      1 / dec["cpu", "tarnwell"], 1 / (GiB / aead[["open"]] + copy[["sealed"]]),
      sprintf("open, and dd to /dev/null %.2f s,", copy[["sealed"]]), ">= 0.9", unit = "x")
  # In memory nothing is copied: the later calls against the AEAD alone.
  row("tw_encrypt() 256 MiB later calls, GiB per CPU-second, against the AEAD alone",
      0.25 / mem[["enc_latercpu"]], aead[["seal"]] / GiB, "seal 64 MiB", ">= 0.9", unit = "x")
  row("tw_decrypt() 256 MiB later calls, GiB per CPU-second, against the AEAD alone",
      0.25 / mem[["dec_latercpu"]], aead[["open"]] / GiB, "open 64 MiB", ">= 0.9", unit = "x")
}
row("tw_encrypt() 256 MiB, first call", mem[["enc_first"]], mem[["route_enc"]],
    "R -> age -> R", "<= 0.12")
row("tw_encrypt() 256 MiB, first call, against its floor", mem[["enc_first"]],
    floor[["enc_floor"]], "result allocated and touched, no crypto", "<= 1.1")
row("tw_encrypt() 256 MiB, later calls", mem[["enc_later"]], mem[["route_enc"]],
    "R -> age -> R", "<= 0.12")
row("tw_decrypt() 256 MiB, first call", mem[["dec_first"]], mem[["route_dec"]],
    "R -> age -> R", "<= 0.12")
row("tw_decrypt() 256 MiB, first call, against its floor", mem[["dec_first"]],
    floor[["dec_floor"]], "result allocated and touched, no crypto", "<= 1.1")
row("tw_decrypt() 256 MiB, later calls", mem[["dec_later"]], mem[["route_dec"]],
    "R -> age -> R", "<= 0.12")
idle <- sprintf(", after %d s idle", IDLE)
row(paste0("tw_encrypt() 256 MiB", idle), mem[["enc_idle"]], mem[["route_enc_idle"]],
    paste0("R -> age -> R", idle), "<= 0.12")
row(paste0("tw_decrypt() 256 MiB", idle), mem[["dec_idle"]], mem[["route_dec_idle"]],
    paste0("R -> age -> R", idle), "<= 0.12")
row("tw_encrypt() 256 MiB, peak memory beyond the data", mem[["enc_peak"]], 256 * MiB,
    "data", "<= 1.1", unit = "MiB")
row("tw_decrypt() 256 MiB, peak memory beyond the data", mem[["dec_peak"]], 256 * MiB,
    "data", "<= 1.1", unit = "MiB")
row("scrypt, work factor 18", scrypt[["ours"]], scrypt[["theirs"]],
    "OpenSSL (Python hashlib)", "<= 0.45")
if (!is.na(keyagree[["x25519"]])) {
  row("X25519, one shared secret, CPU", keyagree[["x25519"]], 50, "the goal", "<= 1", unit = "us")
  row("hybrid unwrap (decapsulation, X25519, HPKE open), CPU", keyagree[["unwrap"]], 80,
      "the goal", "<= 1", unit = "us")
  cat(sprintf("\nHybrid identity expansion from its seed, CPU: %.1f µs.\n", keyagree[["expand"]]))
}
