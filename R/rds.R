#' Save and read encrypted R objects
#'
#' `tw_save_rds()` serialises an R object (as [saveRDS()] does, XDR format
#' version 3) and writes it encrypted, to recipients or to a passphrase;
#' `tw_read_rds()` reads it back. The serialised bytes exist only in memory.
#' The file is written as [tw_encrypt_file()] writes its output: with
#' permission bits 0600, named only once complete and on disk, so that
#' `file` is either left as it was or replaced completely (a full disk is
#' an error and leaves it unchanged).
#'
#' `file` must not exist, or with `overwrite = TRUE` be a regular file;
#' symbolic links, directories, devices and FIFOs are refused (resolve a
#' symbolic link with [normalizePath()] if you mean the file it points
#' to). An existing `file` is found before any work.
#'
#' @inheritParams tw_encrypt
#' @param object Any R object.
#' @param file Path of the encrypted file.
#' @param overwrite Replace an existing `file` (a regular file)? Otherwise
#'   an existing file is an error and stays unchanged.
#' @return `tw_save_rds()`: `file`, invisibly. `tw_read_rds()`: the object.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile(fileext = ".rds.age")
#' tw_save_rds(mtcars, path, recipients = id)
#' identical(tw_read_rds(path, identity = id), mtcars)
#' unlink(path)
tw_save_rds <- function(object, file, recipients = NULL, passphrase = NULL, armor = FALSE,
                        work_factor = 18L, overwrite = FALSE, ...) {
  check_dots(..., kind = "encrypt")
  armor <- check_flag(armor, "armor", "encrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  use_threads("encrypt")
  path <- check_output(file, "file", overwrite)
  target <- encryption_target(recipients, passphrase, work_factor)
  data <- serialize(object, NULL, xdr = TRUE, version = 3)
  unwrap(.Call(age_c_write_raw, encrypt_bytes(data, target, armor), path, overwrite))
  invisible(file)
}

#' @rdname tw_save_rds
#' @export
tw_read_rds <- function(file, identity = NULL, passphrase = NULL, ...) {
  check_dots(..., kind = "decrypt")
  use_threads("decrypt")
  path <- check_path(file, "file")
  key <- decryption_key(identity, passphrase)
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    abort("io", path_message("No such file or directory", path))
  }
  if (isTRUE(info$isdir)) {
    abort("io", path_message("Is a directory", path))
  }
  data <- decrypt_bytes(readBin(path, "raw", n = info$size), key)
  unserialize(data)
}
