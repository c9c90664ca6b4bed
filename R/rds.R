#' Save and read encrypted R objects
#'
#' `tw_save_rds()` serialises an R object (as [saveRDS()] does, XDR format
#' version 3) and writes it encrypted, to recipients or to a passphrase;
#' `tw_read_rds()` reads it back. The serialised bytes exist only in memory;
#' the file is written under a temporary name beside `file` with permission
#' bits 0600 and renamed into place.
#'
#' @inheritParams tw_encrypt
#' @param object Any R object.
#' @param file Path of the encrypted file.
#' @param overwrite Replace an existing `file`? Otherwise an existing file is
#'   an error and stays unchanged.
#' @return `tw_save_rds()`: `file`, invisibly. `tw_read_rds()`: the object.
#' @export
#' @examples
#' id <- tw_keygen()
#' path <- tempfile(fileext = ".rds.age")
#' tw_save_rds(mtcars, path, recipients = id)
#' identical(tw_read_rds(path, identity = id), mtcars)
#' unlink(path)
tw_save_rds <- function(object, file, recipients = NULL, passphrase = NULL, armor = FALSE,
                        work_factor = 18L, overwrite = FALSE) {
  path <- check_path(file, "file")
  overwrite <- isTRUE(overwrite)
  if (!overwrite && file.exists(path)) {
    abort("io", "output already exists")
  }
  target <- encryption_target(recipients, passphrase, work_factor)
  data <- serialize(object, NULL, xdr = TRUE, version = 3)
  write_output(encrypt_bytes(data, target, isTRUE(armor)), path, overwrite)
  invisible(file)
}

#' @rdname tw_save_rds
#' @export
tw_read_rds <- function(file, identity = NULL, passphrase = NULL) {
  path <- check_path(file, "file")
  key <- decryption_key(identity, passphrase)
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size)) {
    abort("io", "No such file or directory")
  }
  if (isTRUE(info$isdir)) {
    abort("io", "Is a directory")
  }
  data <- decrypt_bytes(readBin(path, "raw", n = info$size), key)
  unserialize(data)
}

# Writes bytes (ciphertext, never plaintext) to path the way the library
# writes its files: a private temporary file beside the target, moved into
# place; an existing target is replaced only when asked. R cannot open a
# file exclusively, so the temporary file goes into a fresh 0700 directory
# beside the target: mkdir is exclusive and does not follow a symbolic link,
# and nobody else can add entries to the directory, so no one can plant a
# link where the bytes are written. Without overwrite the move is a hard
# link, which fails atomically when the target exists; file systems without
# hard links fall back to a check and a rename.
write_output <- function(bytes, path, overwrite, call = sys.call(-1)) {
  if (!dir.exists(dirname(path))) {
    abort("io", "No such file or directory", call)
  }
  private <- paste0(path, ".age-", basename(tempfile("")))
  if (!dir.create(private, showWarnings = FALSE, mode = "0700")) {
    abort("io", "failed to create a temporary directory beside the output", call)
  }
  on.exit(unlink(private, recursive = TRUE))
  temp <- file.path(private, "output")
  old <- Sys.umask("077")
  con <- tryCatch(file(temp, "wb"), finally = Sys.umask(old))
  tryCatch(writeBin(bytes, con), finally = close(con))
  if (!overwrite) {
    if (suppressWarnings(file.link(temp, path))) {
      return(invisible())
    }
    if (file.exists(path)) {
      abort("io", "output already exists", call)
    }
  }
  if (!file.rename(temp, path)) {
    abort("io", "failed to write output", call)
  }
}
