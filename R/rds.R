#' Save and read encrypted R objects
#'
#' `tw_save_rds()` serialises an R object and writes it encrypted, to
#' recipients or to a passphrase; `tw_read_rds()` reads it back. The
#' encrypted content is exactly what [saveRDS()] writes (XDR format
#' version 3, gzip-compressed unless `compress = FALSE`), so a file
#' decrypted by any age tool can be read with [readRDS()], and a file
#' made with `saveRDS()` and encrypted by any age tool can be read with
#' `tw_read_rds()`.
#'
#' Both functions stream: the object is serialised straight into the
#' encryption, and unserialised straight out of the decryption, a chunk
#' of 64 KiB at a time. The serialised object never exists whole, in
#' memory or on disk, and saving or reading a large object takes a few
#' hundred KiB beyond the object itself. `tw_read_rds()` returns the object
#' only after the whole file has been authenticated: a file changed,
#' truncated or extended after it was written fails with an error of
#' kind `"decrypt"`, and no object is returned. It reads what [readRDS()]
#' reads (bytes after the object or after its gzip data are not looked
#' at); authentic content that is not an R object as `saveRDS()` writes
#' it (text, a serialisation cut short, damaged gzip data, one R refuses
#' to read) fails with an error of kind `"content"` that says so, never
#' with a decryption error. Files compressed with bzip2 or xz
#' (`saveRDS(compress = "xz")`) are refused with an error of kind
#' `"content"` that says so.
#'
#' The file is written as [tw_encrypt_file()] writes an encrypted output
#' (see its section Files): with the permissions the umask gives a new
#' file, named only once complete and on disk, so that `file` is either
#' left as it was or replaced completely (a full disk or a file-size limit
#' is an error of kind `"io"` that names `file` and leaves it unchanged,
#' and so does an error or an interrupt during serialisation).
#' `tw_read_rds()` reads a pipe or FIFO as well as a file. Ctrl-C stops it
#' wherever it is, also while it reads and authenticates what follows the
#' object, and then no object is returned: R's interrupt is raised within
#' the call.
#'
#' `file` must not exist, or with `overwrite = TRUE` be a regular file;
#' symbolic links, directories, devices and FIFOs are refused (resolve a
#' symbolic link with [normalizePath()] if you mean the file it points
#' to). An existing `file` is found before any work.
#' On Windows, access rights (in place of permission bits), device names
#' and a kill during the commit are handled as the section Windows of
#' [tw_encrypt_file()] says.
#'
#' @section Trust:
#' Use `tw_read_rds()` only on files from senders you
#' trust. Encryption to a recipient says nothing about who wrote the
#' file: anyone who has the recipient string (a public key) can make a
#' file that decrypts with your identity, and unserialising it can give
#' any R object, including functions that run code when called and
#' objects whose unserialisation loads packages. The same holds for
#' [readRDS()] and [unserialize()]. A file encrypted to a passphrase
#' comes from someone who knew the passphrase.
#'
#' @inheritParams tw_encrypt
#' @param object Any R object.
#' @param file Path of the encrypted file.
#' @param overwrite Replace an existing `file` (a regular file)? Otherwise
#'   an existing file is an error and stays unchanged.
#' @param compress `TRUE` or `"gzip"` (the default, as for [saveRDS()]:
#'   gzip at level 6), or `FALSE` (the serialisation as it is).
#' @return `tw_save_rds()`: `file`, invisibly. `tw_read_rds()`: the object.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile(fileext = ".rds.age")
#' tw_save_rds(mtcars, path, recipients = id)
#' identical(tw_read_rds(path, identity = id), mtcars)
#'
#' # The content is what saveRDS() writes.
#' plain <- tempfile(fileext = ".rds")
#' saveRDS(mtcars, plain)
#' identical(tw_decrypt(readBin(path, "raw", file.size(path)), id),
#'           readBin(plain, "raw", file.size(plain)))
#' unlink(c(path, plain))
tw_save_rds <- function(object, file, recipients = NULL, passphrase = NULL, armor = FALSE,
                        work_factor = 18L, overwrite = FALSE, compress = TRUE, ...) {
  check_dots(..., kind = "encrypt")
  if (inherits(object, "tarnwell_identity")) {
    abort("encrypt", identity_unsaved)
  }
  armor <- check_flag(armor, "armor", "encrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  compress <- check_compress(compress)
  path <- check_output(file, "file", overwrite)
  target <- encryption_target(recipients, passphrase, given(work_factor))
  use_progress("encrypt")
  if (!is.null(target$recipients)) {
    streamed(.Call(age_c_save_rds, object, path, target$recipients, armor, compress,
                   overwrite))
  } else {
    streamed(.Call(age_c_save_rds_passphrase, object, path, target$passphrase, armor,
                   target$work_factor, compress, overwrite))
  }
  invisible(file)
}

#' @rdname tw_save_rds
#' @export
tw_read_rds <- function(file, identity = NULL, passphrase = NULL, ...) {
  check_dots(..., kind = "decrypt")
  path <- check_path(file, "file")
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    abort("io", path_message("No such file or directory", path))
  }
  if (isTRUE(info$isdir)) {
    abort("io", path_message("Is a directory", path))
  }
  check_pqc_decrypt(path, sys.call())
  key <- decryption_key(identity, passphrase)
  use_progress("decrypt")
  if (!is.null(key$identity)) {
    streamed(.Call(age_c_read_rds, path, key$identity$handle))
  } else {
    streamed(.Call(age_c_read_rds_passphrase, path, key$passphrase))
  }
}

# TRUE or "gzip" (gzip, as saveRDS() writes it), or FALSE.
check_compress <- function(compress, call = sys.call(sys.parent())) {
  if (identical(compress, "gzip")) {
    return(TRUE)
  }
  if (is.character(compress) && length(compress) == 1 && compress %in% c("bzip2", "xz")) {
    abort("encrypt", sprintf("compress = \"%s\" is not supported: use TRUE (gzip) or FALSE",
                             compress), call)
  }
  if (!is.logical(compress) || length(compress) != 1 || is.na(compress)) {
    abort("encrypt", "compress must be TRUE, FALSE or \"gzip\"", call)
  }
  compress
}

# A streamed routine's result. A failure inside R's (un)serialisation comes
# as a condition of class "tarnwell_stream" rather than a result pair (it
# has to end R's work there); it becomes the package's condition here. R's
# own errors pass unchanged.
streamed <- function(expr, call = sys.call(sys.parent())) {
  unwrap(tryCatch(expr, tarnwell_stream = function(e) list(e$kind, e$message)), call)
}

# Why an identity object is not saved (the library says the same of one
# found inside an object).
identity_unsaved <- paste(
  "an identity object cannot be saved: secret keys are never serialised, and a handle",
  "without them would not work; write it to a key file with tw_write_identity()")
