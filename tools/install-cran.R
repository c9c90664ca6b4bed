# Installs CRAN packages that Debian's R packages lack, or have in versions
# too old, into a library of their own outside the checkout, so that they
# outlive clean clones and never shadow Debian's packages outside the runs
# that put this library on their path.
#
# Usage: Rscript tools/install-cran.R LIBRARY PACKAGE...
#
# Only what is needed goes there: each package named and each of its
# dependencies (Depends, Imports, LinkingTo) that no library on the path
# has in a version its dependents accept; the rest come from Debian. With
# nothing missing, the check is made offline and takes a moment. Packages
# are built from source from the repository in getOption("repos") (as set
# up for R on this machine). Exits 1, saying what failed, when the library
# cannot be made whole.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) {
  stop("usage: Rscript tools/install-cran.R LIBRARY PACKAGE...", call. = FALSE)
}
lib <- args[1]
wanted <- args[-1]
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
libs <- c(lib, .libPaths())
fields <- c("Depends", "Imports", "LinkingTo")
base <- rownames(installed.packages(priority = "base"))

# The dependencies a package's DESCRIPTION fields name (R and the base
# packages left out), as list(name, op, version) entries.
needs <- function(record) {
  text <- record[intersect(fields, names(record))]
  text <- text[!is.na(text)]
  deps <- unlist(lapply(text, tools:::.split_dependencies), recursive = FALSE)
  Filter(function(d) !(d$name %in% c("R", base)), deps)
}

accepts <- function(version, dep) {
  is.null(dep$version) || do.call(dep$op, list(package_version(version),
                                              package_version(dep$version)))
}

# The packages of the closure that the libraries on the path lack or have
# in a version a dependent refuses; the closure is read from the installed
# packages' own DESCRIPTION files (from `db` for those not installed).
unmet <- function(db = NULL) {
  installed <- installed.packages(lib.loc = libs, fields = fields)
  installed <- installed[!duplicated(installed[, "Package"]), , drop = FALSE]
  rownames(installed) <- installed[, "Package"]
  missing <- character()
  todo <- wanted
  seen <- character()
  while (length(todo) > 0) {
    p <- todo[1]
    todo <- todo[-1]
    if (p %in% seen) next
    seen <- c(seen, p)
    record <- if (p %in% rownames(installed)) installed[p, ] else if (!is.null(db)) db[p, ]
    if (!(p %in% rownames(installed))) missing <- c(missing, p)
    if (is.null(record)) next
    for (d in needs(record)) {
      if (!(d$name %in% rownames(installed)) || !accepts(installed[d$name, "Version"], d)) {
        missing <- c(missing, d$name)
      }
      todo <- c(todo, d$name)
    }
  }
  unique(missing)
}

if (length(unmet()) == 0) {
  quit(status = 0)
}

repos <- getOption("repos")
if (!length(repos) || any(repos == "@CRAN@")) {
  message("install-cran: no CRAN repository is set (options(repos = ...))")
  quit(status = 1)
}
started <- Sys.time()
db <- tryCatch(available.packages(repos = repos), error = function(e) {
  message("install-cran: cannot read the repository: ", conditionMessage(e))
  quit(status = 1)
})
# What to install: the unmet packages, then whatever the repository's
# versions of those need in turn, until nothing more is unmet.
install <- character()
repeat {
  more <- setdiff(unmet(db), install)
  # Packages the repository's versions of those to be installed need.
  for (p in c(install, more)) {
    if (!(p %in% rownames(db))) next
    for (d in needs(db[p, ])) {
      have <- installed.packages(lib.loc = libs)
      have <- have[have[, "Package"] == d$name, "Version"]
      if (!length(have) || !accepts(have[1], d)) more <- c(more, d$name)
    }
  }
  more <- setdiff(unique(more), install)
  if (length(more) == 0) break
  install <- c(install, more)
}
absent <- setdiff(install, rownames(db))
if (length(absent) > 0) {
  message("install-cran: not in the repository: ", paste(absent, collapse = ", "))
  quit(status = 1)
}
message(sprintf("install-cran: installing into %s: %s", lib,
                paste(sprintf("%s %s", install, db[install, "Version"]), collapse = ", ")))
Sys.setenv(MAKEFLAGS = sprintf("-j%s", Sys.getenv("JOBS", "2")))
install.packages(install, lib = lib, repos = repos, dependencies = FALSE, type = "source",
                 Ncpus = 2, quiet = TRUE)
left <- unmet()
took <- round(as.numeric(Sys.time() - started, units = "secs"))
if (length(left) > 0) {
  message(sprintf("install-cran: FAILED after %d s; still missing: %s", took,
                  paste(left, collapse = ", ")))
  quit(status = 1)
}
message(sprintf("install-cran: installed %d packages in %d s", length(install), took))
