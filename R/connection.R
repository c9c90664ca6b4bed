#' Read and write age files through R connections
#'
#' `tw_file()` opens an age file as an R connection, as [gzfile()] does
#' for gzip: R's readers and writers ([readLines()], [read.csv()],
#' [scan()], [readRDS()], [unserialize()], `jsonlite::stream_in()`,
#' [writeLines()], [write.csv()], [saveRDS()], [serialize()],
#' `jsonlite::stream_out()`, ...) then read the plaintext of an encrypted
#' file, or write one, without the plaintext ever reaching the disk.
#'
#' @section Reading: `open = "r"` (text, also `"rt"`) or `"rb"` (binary).
#'   The header is opened when the connection is made, so a wrong identity
#'   or passphrase is an error of `tw_file()` itself. The plaintext is then
#'   released to R one chunk of 64 KiB at a time, each chunk only after it
#'   has been authenticated. A damaged, truncated or extended file is an
#'   error of kind `"decrypt"` raised in the function that reads, when it
#'   reaches the damage (a truncated file at its end): nothing unverified
#'   is ever returned, but whatever was read before the damage has been
#'   returned already. A reader that stops early (`readLines(con, n = 10)`,
#'   `readRDS()`, which reads only the serialised object) never learns of
#'   damage further on; to check a whole file, read it to its end, or use
#'   [tw_decrypt_file()] or [tw_read_rds()], which return nothing from a
#'   file that does not authenticate whole.
#'
#' @section Writing: `open = "w"` (text, also `"wt"`) or `"wb"` (binary).
#'   The header is written when the connection is made, into a file
#'   without a name in the directory of `path` (as [tw_encrypt_file()]
#'   writes its output, with permission bits 0600); the plaintext is sealed
#'   in chunks as it is written, and [close()] seals the last chunk and
#'   gives the file its name. Until then `path` stays as it was. A
#'   connection that is never closed (garbage-collected, or left open when
#'   R ends), or whose writing failed (a full disk, an interrupt), leaves
#'   nothing behind, except where a killed R leaves the named temporary
#'   file that stands in for an unnamed one on file systems without them
#'   (see [tw_encrypt_file()]); a failure in `close()` is an error, with
#'   nothing left either. `path` must not exist, or with `overwrite = TRUE` be a regular
#'   file.
#'
#' @section Text and binary mode: [readRDS()], [saveRDS()], [serialize()]
#'   and [unserialize()] need binary mode (`"rb"`, `"wb"`), as with any
#'   connection; the text functions work in either mode. No encoding is
#'   converted: text is read and written as the bytes it has (mark it with
#'   `readLines(encoding = )`, or convert it with [iconv()]).
#'
#' @section Seeking: [seek()] works on read connections. In a binary age
#'   file any position is reached at the cost of one chunk (the chunk
#'   holding it is read and authenticated), and every byte returned is
#'   still authenticated; `seek(con, 0, "end")` first authenticates the
#'   last chunk, which proves the plaintext's size, and `seek(con)` then
#'   gives it. An armored file is Base64 text with no fixed place for a
#'   chunk: seeking forward reads (and authenticates) up to the new
#'   position, and seeking back reads the file again from its start, as
#'   [gzfile()] does; `seek(con, 0, "end")` reads the whole file. Input
#'   that is not a regular file (a pipe) only seeks forward. Write
#'   connections do not seek; `seek(con)` gives the bytes written.
#'
#' @section Readers that copy connections: readr 2 and vroom
#'   (`readr::read_csv()`, `vroom::vroom()`) read a connection by first
#'   copying all of it into a temporary file (mode 0644 under the usual
#'   umask), which would put the plaintext on disk; they do the same with
#'   literal text (`I(text)`) and raw vectors. readr's first edition
#'   (`readr::local_edition(1)`) copies connections too, but reads literal
#'   text and raw vectors in memory. (Seen with readr 2.1.4 and vroom
#'   1.6.1.) Read through base R instead ([read.csv()], [read.table()],
#'   [readLines()], [scan()], [readRDS()], which read the connection as
#'   they go), or, for readr's parser, decrypt into memory and give readr's
#'   first edition the raw vector (the plaintext is then held in memory
#'   whole): `plain <- tw_decrypt(readBin(path, "raw", file.size(path)), id)`,
#'   then `readr::with_edition(1, readr::read_csv(plain))`.
#'
#' @section Memory, interrupts and secrets: A connection takes about 160
#'   KiB beside R's own record, whatever the file's size, and holds at
#'   most one chunk of plaintext. A user interrupt while a connection reads
#'   or writes is taken every few MiB and raised as R's interrupt; a write
#'   connection that is interrupted is discarded. The header's scrypt work
#'   stops as in [tw_decrypt()]. The payload key and the plaintext held are
#'   wiped when the connection is closed or garbage-collected, and when R
#'   ends with connections still open (whose unclosed output is then
#'   discarded). Identities and passphrases are used while the connection
#'   is made, and not kept.
#'
#' @param path Path of the age file.
#' @param open `"r"`, `"rt"` or `"rb"` to read; `"w"`, `"wt"` or `"wb"`
#'   to write (see the sections on modes).
#' @param identity,passphrase For reading: the identity or passphrase, as
#'   for [tw_decrypt()]. For writing, `passphrase` (or `recipients`) as for
#'   [tw_encrypt()].
#' @param recipients For writing: the recipients, as for [tw_encrypt()].
#' @param armor For writing: an ASCII-armored file.
#' @param work_factor For writing with a passphrase: the scrypt work factor.
#' @param overwrite For writing: replace an existing `path` (a regular
#'   file) on `close()`? Otherwise an existing file is an error and stays
#'   unchanged.
#' @inheritParams tw_encrypt
#' @return An open connection of class `c("tarnwell_file", "connection")`.
#' @seealso [tw_read_rds()] and [tw_save_rds()] for R objects, which check
#'   the whole file before returning.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile(fileext = ".csv.age")
#' con <- tw_file(path, "w", recipients = id)
#' write.csv(iris, con, row.names = FALSE)
#' close(con)
#'
#' con <- tw_file(path, identity = id)
#' head(read.csv(con))
#' close(con)
#'
#' # Binary mode for serialised objects; seek() moves at the cost of a chunk.
#' con <- tw_file(path, "rb", identity = id)
#' seek(con, 100)
#' readBin(con, "raw", 10)
#' seek(con, 0, "end")
#' seek(con)          # the plaintext's size, proven by the last chunk
#' close(con)
#' unlink(path)
tw_file <- function(path, open = "r", identity = NULL, recipients = NULL, passphrase = NULL,
                    armor = FALSE, work_factor = 18L, overwrite = FALSE, ...) {
  modes <- c("r", "rt", "rb", "w", "wt", "wb")
  if (!is.character(open) || length(open) != 1 || !(open %in% modes)) {
    abort("io", "open must be \"r\", \"rt\" or \"rb\" to read, \"w\", \"wt\" or \"wb\" to write")
  }
  if (startsWith(open, "r")) {
    check_dots(..., kind = "decrypt")
    unused <- c(recipients = !is.null(recipients), armor = !isFALSE(armor),
                work_factor = !identical(work_factor, 18L), overwrite = !isFALSE(overwrite))
    if (any(unused)) {
      abort("decrypt", sprintf("%s: only for writing (open = \"w\")",
                               paste(names(unused)[unused], collapse = ", ")))
    }
    file <- check_path(path, "path")
    check_readable(file)
    key <- decryption_key(identity, passphrase)
    use_progress("decrypt")
    unwrap(.Call(age_c_conn_read, file, open, key$identity$handle, key$passphrase))
  } else {
    check_dots(..., kind = "encrypt")
    if (!is.null(identity)) {
      abort("encrypt", "identity: only for reading; write to recipients = or passphrase =")
    }
    armor <- check_flag(armor, "armor", "encrypt")
    overwrite <- check_flag(overwrite, "overwrite", "io")
    file <- check_output(path, "path", overwrite)
    target <- encryption_target(recipients, passphrase, given(work_factor))
    use_progress("encrypt")
    unwrap(.Call(age_c_conn_write, file, open, target$recipients, target$passphrase,
                 target$work_factor, armor, overwrite))
  }
}

#' @export
close.tarnwell_file <- function(con, ...) {
  # A write connection names its file here; garbage collection closes it
  # without this, and the file is discarded.
  done <- .Call(age_c_conn_finish, con, TRUE)
  NextMethod()
  unwrap(done, quote(close()))
  invisible(NULL)
}

# Closes a write connection without naming its file: nothing is left.
abandon <- function(con) {
  .Call(age_c_conn_finish, con, FALSE)
  close(con)
}

# tw_encrypt_file() of a connection: its bytes, read as they come, through
# a write connection. A failure on either side leaves nothing. A connection
# given unopened is opened here and closed again, whatever happens, as R's
# readers do.
encrypt_connection <- function(input, output, recipients, passphrase, armor, work_factor,
                               overwrite, call = sys.call(sys.parent())) {
  owned <- !isOpen(input)
  if (owned) {
    on.exit(close(input))
  }
  if (is.null(output)) {
    abort("encrypt", "output must be given when input is a connection", call)
  }
  # work_factor is NULL unless the caller gave one: left out, as then.
  args <- list(output, "wb", recipients = recipients, passphrase = passphrase, armor = armor,
               overwrite = overwrite)
  args$work_factor <- work_factor
  out <- as_call(do.call(tw_file, args), call)
  done <- FALSE
  on.exit(if (!done) abandon(out), add = TRUE, after = FALSE)
  if (owned) {
    open(input, "rb")
  }
  while (length(piece <- readBin(input, "raw", 1048576L)) > 0) {
    writeBin(piece, out)
  }
  done <- TRUE
  as_call(close(out), call)
}

# The value of expr, with the package's conditions raised as from call.
as_call <- function(expr, call) {
  tryCatch(expr, tarnwell_error = function(e) abort(e$kind, conditionMessage(e), call))
}

# An existing file that is not a directory, as the readers of paths check.
check_readable <- function(path, call = sys.call(sys.parent())) {
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    abort("io", path_message("No such file or directory", path), call)
  }
  if (isTRUE(info$isdir)) {
    abort("io", path_message("Is a directory", path), call)
  }
}
