# Shared helpers: direct access to the registered routines, result-pair
# checks and scratch directories.

routine <- function(name) get(name, envir = asNamespace("tarnwell"))

# Calls a registered routine by name.
rt <- function(name, ...) .Call(routine(name), ...)

# The failure pair list(kind, message).
failure <- function(kind, message) list(kind, message)

# Checks a named list of cases, each list(pair, kind, message).
expect_pairs <- function(cases) {
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_identical(case[[1]], failure(case[[2]], case[[3]]), label = label)
  }
}

# Checks that expr raises a tarnwell condition of the kind and message.
expect_tw_error <- function(expr, kind, message) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_s3_class(err, c(paste0("tarnwell_error_", kind), "tarnwell_error", "error",
                         "condition"), exact = TRUE)
  expect_identical(err$kind, kind)
  expect_identical(conditionMessage(err), message)
  invisible(err)
}

# A message that names a path, as the library writes them.
named <- function(reason, path) sprintf("%s: '%s'", reason, path)

# A fresh directory removed when the calling test ends.
local_dir <- function(env = parent.frame()) {
  dir <- tempfile("tw")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)), add = TRUE),
          envir = env)
  normalizePath(dir)
}

# Every name in dir, hidden ones included.
dir_names <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))

# A new handle and the identity string of its key (read back from a key
# file, the only way a secret leaves the library).
new_key <- function() {
  h <- rt("age_c_keygen")[[2]]
  path <- tempfile()
  on.exit(unlink(path))
  stopifnot(identical(rt("age_c_identity_write", h, path, "t", FALSE)[[1]], ""))
  lines <- readLines(path)
  list(handle = h, secret = lines[3], recipient = sub("^# public key: ", "", lines[2]))
}

recipient_of <- function(h) rt("age_c_identity_pubkeys", h)[[2]]

# A deep copy of a raw vector, to compare an input with after a call.
copy_raw <- function(x) as.raw(as.integer(x))

write_bytes <- function(path, text) writeBin(charToRaw(text), path)
