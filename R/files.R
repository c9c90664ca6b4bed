#' Encrypt and decrypt files
#'
#' Encrypts or decrypts one file into another without holding either in
#' memory. The output is written under a temporary name beside `output`
#' with permission bits 0600 and renamed into place only when the whole
#' input has been processed, so `output` is either left as it was or
#' replaced completely; after a failure no partial output remains.
#' Decryption reads binary and armored files alike.
#'
#' @inheritParams tw_encrypt
#' @param input Path of the file to read.
#' @param output Path of the file to write.
#' @param overwrite Replace an existing `output`? Otherwise an existing
#'   `output` is an error and stays unchanged.
#' @return `output`, invisibly.
#' @export
#' @examples
#' id <- tw_keygen()
#' plain <- tempfile(fileext = ".csv")
#' write.csv(head(iris), plain, row.names = FALSE)
#' sealed <- tw_encrypt_file(plain, recipients = id)
#' back <- tempfile(fileext = ".csv")
#' tw_decrypt_file(sealed, back, identity = id)
#' identical(readLines(back), readLines(plain))
#' unlink(c(plain, sealed, back))
tw_encrypt_file <- function(input, output = paste0(input, ".age"), recipients = NULL,
                            passphrase = NULL, armor = FALSE, work_factor = 18L,
                            overwrite = FALSE) {
  from <- check_path(input, "input")
  to <- check_path(output, "output")
  target <- encryption_target(recipients, passphrase, work_factor)
  armor <- isTRUE(armor)
  overwrite <- isTRUE(overwrite)
  if (!is.null(target$recipients)) {
    unwrap(.Call(age_c_encrypt_path, from, to, target$recipients, armor, overwrite))
  } else {
    unwrap(.Call(age_c_encrypt_path_passphrase, from, to, target$passphrase, armor,
                 target$work_factor, overwrite))
  }
  invisible(output)
}

#' @rdname tw_encrypt_file
#' @export
tw_decrypt_file <- function(input, output, identity = NULL, passphrase = NULL,
                            overwrite = FALSE) {
  from <- check_path(input, "input")
  to <- check_path(output, "output")
  key <- decryption_key(identity, passphrase)
  overwrite <- isTRUE(overwrite)
  if (!is.null(key$identity)) {
    unwrap(.Call(age_c_decrypt_path, from, to, key$identity$handle, overwrite))
  } else {
    unwrap(.Call(age_c_decrypt_path_passphrase, from, to, key$passphrase, overwrite))
  }
  invisible(output)
}

# A single path, `~` expanded, in the native encoding for the file system.
check_path <- function(path, what, call = sys.call(-1)) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    abort("io", sprintf("%s must be a single file path", what), call)
  }
  enc2native(path.expand(path))
}
