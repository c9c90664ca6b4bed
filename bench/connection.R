# read.csv() of an encrypted CSV of about 250 MB, three ways, each in a
# fresh R process measured by /usr/bin/time: the plain file (the
# reference), through tw_file(), and tw_decrypt_file() to a temporary file
# followed by read.csv() of it. Wall time of the whole reading (decryption
# included), the process's CPU time (user and system, R's start included)
# and its peak resident memory (maxrss). The goal:
# through the connection, at most 1.15 times the plain file's time and
# 1.1 times its peak memory.
#
# The three alternate, each round in another order; figures are medians
# over the rounds, with the system's load average before each run (other
# work on the machine slows every run alike but not evenly: compare the
# ratios of runs at a low load).
#
# Usage: Rscript bench/connection.R <dir> [rounds] [megabytes]
#   (make bench-connection; the CSV and its age file stay in <dir>)
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L
megabytes <- if (length(args) >= 3) as.numeric(args[3]) else 250

library(tarnwell)
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
csv <- file.path(dir, sprintf("data-%g.csv", megabytes))
sealed <- paste0(csv, ".age")
key <- file.path(dir, "key.txt")

# Mixed columns as a real table has them: integers, doubles, short strings,
# logicals and dates; about 48 bytes a row.
if (!file.exists(csv)) {
  set.seed(42)
  rows <- round(megabytes * 1e6 / 48)
  out <- file(csv, "w")
  writeLines("id,amount,ratio,city,flag,day", out)
  cities <- c("Aberdeen", "Bergen", "Cork", "Dresden", "Esbjerg", "Faro", "Gdansk", "Haarlem")
  block <- 1e6
  for (start in seq(1, rows, by = block)) {
    n <- min(block, rows - start + 1)
    writeLines(sprintf("%d,%.2f,%.6f,%s,%s,%s", start:(start + n - 1),
                       round(rnorm(n, 1000, 300), 2), runif(n), sample(cities, n, TRUE),
                       sample(c("TRUE", "FALSE"), n, TRUE),
                       format(as.Date("2020-01-01") + sample.int(1500, n, TRUE))), out)
  }
  close(out)
}
if (!file.exists(key)) tw_write_identity(tw_keygen(), key)
if (!file.exists(sealed)) tw_encrypt_file(csv, sealed, recipients = key)

q <- function(x) deparse1(x)
scratch <- file.path(dir, "decrypted.csv")
prelude <- "suppressPackageStartupMessages(library(tarnwell))"
ways <- list(
  plain = sprintf("x <- read.csv(%s)", q(csv)),
  connection = sprintf("con <- tw_file(%s, identity = %s); x <- read.csv(con); close(con)",
                       q(sealed), q(key)),
  decrypt_file = sprintf(paste("tw_decrypt_file(%s, %s, identity = %s, overwrite = TRUE);",
                               "x <- read.csv(%s); unlink(%s)"),
                         q(sealed), q(scratch), q(key), q(scratch), q(scratch))
)

load_now <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# One way in a fresh R process: seconds of the reading, peak memory in MB,
# and a checksum of what it read.
measure <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c(prelude, "t <- proc.time()[['elapsed']]", code,
               "cat(proc.time()[['elapsed']] - t, nrow(x), sum(x$amount), '\\n')"), script)
  timing <- tempfile()
  out <- system2("/usr/bin/time", c("-v", "-o", timing, file.path(R.home("bin"), "Rscript"),
                                    script), stdout = TRUE, stderr = FALSE)
  report <- readLines(timing)
  field <- function(name) as.numeric(sub(".*: ", "", grep(name, report, fixed = TRUE, value = TRUE)))
  maxrss <- field("Maximum resident set size")
  cpu <- field("User time (seconds)") + field("System time (seconds)")
  unlink(c(script, timing))
  fields <- as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
  c(seconds = fields[1], rows = fields[2], checksum = fields[3], mb = maxrss / 1024, cpu = cpu)
}

cpu <- readLines("/proc/cpuinfo")
flags <- strsplit(sub(".*: ", "", grep("^flags", cpu, value = TRUE)[1]), " ")[[1]]
variant <- Sys.getenv("TARNWELL_SIMD")
if (!nzchar(variant)) {
  variant <- if (all(c("avx512f", "avx512ifma") %in% flags)) "avx512 (the CPU's fastest)"
             else if ("avx2" %in% flags) "avx2 (the CPU's fastest)" else "portable"
}
cat(sprintf("read.csv() of %.0f MB (%s), %d rounds; SIMD variant: %s; %s\n",
            file.size(csv) / 1e6, basename(csv), rounds,
            variant, sub(".*: ", "", grep("^model name", cpu, value = TRUE)[1])))

results <- list()
for (r in seq_len(rounds)) {
  order <- names(ways)[c(r, r + 1, r + 2) %% 3 + 1]
  for (way in order) {
    before <- load_now()
    m <- measure(ways[[way]])
    results[[length(results) + 1]] <- data.frame(round = r, way = way, load = before,
                                                 seconds = m[["seconds"]], cpu = m[["cpu"]],
                                                 mb = m[["mb"]],
                                                 rows = m[["rows"]], checksum = m[["checksum"]])
    cat(sprintf("  round %d %-13s %7.2f s (CPU %7.2f s) %8.1f MB  (load %.2f)\n", r, way,
                m[["seconds"]], m[["cpu"]], m[["mb"]], before))
  }
}
runs <- do.call(rbind, results)
stopifnot(length(unique(runs$rows)) == 1, length(unique(runs$checksum)) == 1)
med <- aggregate(cbind(seconds, cpu, mb, load) ~ way, runs, median)
rownames(med) <- med$way
med <- med[names(ways), ]
med$time_ratio <- med$seconds / med["plain", "seconds"]
med$cpu_ratio <- med$cpu / med["plain", "cpu"]
med$memory_ratio <- med$mb / med["plain", "mb"]
cat("medians:\n")
print(format(med[, c("way", "seconds", "cpu", "mb", "time_ratio", "cpu_ratio", "memory_ratio",
                     "load")], digits = 3),
      row.names = FALSE)
goal <- med["connection", "time_ratio"] <= 1.15 && med["connection", "memory_ratio"] <= 1.1
cat(sprintf("connection: %.3fx the plain file's time, %.3fx its peak memory (goal 1.15x, 1.1x): %s\n",
            med["connection", "time_ratio"], med["connection", "memory_ratio"],
            if (goal) "met" else "not met"))
