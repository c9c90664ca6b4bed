#' Encrypt and decrypt files
#'
#' Encrypts or decrypts one file into another without holding either in
#' memory. The output is written, with permission bits 0600, into a file
#' that has no name yet in the directory of `output`, and gets its name
#' only when the whole input has been processed and the file is on disk:
#' `output` is either left as it was or replaced completely, and a failure,
#' or a process killed midway, leaves nothing behind. (On macOS and the
#' other systems without unnamed files, and on Linux file systems without
#' them, a temporary file beside `output`, named like it with `.age-` and 16
#' hexadecimal digits added, stands in; a process killed while writing
#' leaves it behind.) Decryption reads binary and armored files alike.
#'
#' `output` must not exist, or with `overwrite = TRUE` be a regular file.
#' Symbolic links, directories, devices and FIFOs are refused in either
#' case: a symbolic link is never followed or replaced; resolve it with
#' [normalizePath()] if you mean the file it points to. An existing
#' `output` is found before any work (before a passphrase is asked for).
#'
#' Paths are used as the bytes of the strings given, whatever the
#' session's locale (a string declared latin1 is converted to UTF-8
#' first), with `~` expanded.
#'
#' Outputs of 8 MiB or more are written around the system's page cache
#' (direct I/O) where the file system allows it, and so are not kept in
#' memory after the call. The payload is sealed or opened on several
#' threads, as for [tw_encrypt()] (see its section Threads).
#'
#' @inheritParams tw_encrypt
#' @param input Path of the file to read.
#' @param output Path of the file to write.
#' @param overwrite Replace an existing `output` (a regular file)?
#'   Otherwise an existing `output` is an error and stays unchanged.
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
                            overwrite = FALSE, ...) {
  check_dots(..., kind = "encrypt")
  armor <- check_flag(armor, "armor", "encrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  use_threads("encrypt")
  from <- check_path(input, "input")
  to <- check_output(output, "output", overwrite)
  target <- encryption_target(recipients, passphrase, work_factor)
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
                            overwrite = FALSE, ...) {
  check_dots(..., kind = "decrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  use_threads("decrypt")
  from <- check_path(input, "input")
  to <- check_output(output, "output", overwrite)
  key <- decryption_key(identity, passphrase)
  if (!is.null(key$identity)) {
    unwrap(.Call(age_c_decrypt_path, from, to, key$identity$handle, overwrite))
  } else {
    unwrap(.Call(age_c_decrypt_path_passphrase, from, to, key$passphrase, overwrite))
  }
  invisible(output)
}

# A single path as the library and R's file functions take it: the
# string's bytes (see text_bytes()) in a string R treats as native, so that
# neither side translates it, with `~` expanded.
check_path <- function(path, what, call = sys.call(sys.parent())) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    abort("io", sprintf("%s must be a single file path", what), call)
  }
  native_path(path)
}

native_path <- function(path) {
  latin1 <- Encoding(path) == "latin1"
  # In a Latin-1 locale a latin1 string already has the native bytes.
  if (any(latin1) && !isTRUE(l10n_info()[["Latin-1"]])) path <- text_bytes(path)
  path.expand(vapply(path, function(p) rawToChar(charToRaw(p)), "", USE.NAMES = FALSE))
}

# check_path() for a file to be written, which the library then checks as
# it will before writing: absent, or with overwrite a regular file. Done
# before any work and before a passphrase is asked for.
check_output <- function(path, what, overwrite, call = sys.call(sys.parent())) {
  path <- check_path(path, what, call)
  unwrap(.Call(age_c_write_raw, NULL, path, overwrite), call)
  path
}

# "reason: 'path'", as the library names paths in its messages.
path_message <- function(reason, path) sprintf("%s: '%s'", reason, path)
