#' Encrypt and decrypt files
#'
#' Encrypts or decrypts one file into another without holding either in
#' memory. The output is written into a file that has no name yet in the
#' directory of `output`, and gets its name only when the whole input has
#' been processed and the file is on disk: `output` is either left as it
#' was or replaced completely, and a failure, or a process killed midway,
#' leaves nothing behind (but see section Files). Decryption reads binary
#' and armored files alike.
#'
#' `output` must not exist, or with `overwrite = TRUE` be a regular file.
#' Symbolic links, directories, devices and FIFOs are refused in either
#' case: a symbolic link is never followed or replaced; resolve it with
#' [normalizePath()] if you mean the file it points to. An existing
#' `output` is found before any work (before a passphrase is asked for).
#'
#' Paths are used as the bytes of the strings given, whatever the
#' session's locale (a string declared latin1 is converted to UTF-8
#' first), with `~` expanded. On Windows they are converted to UTF-8 and
#' passed to the system's wide-character calls, so any name Windows
#' allows works, at any length (beyond the classic limit of 260
#' characters too).
#'
#' Outputs of 8 MiB or more are written around the system's page cache
#' (direct I/O) where the file system allows it, and so are not kept in
#' memory after the call. The payload is sealed or opened on several
#' threads, as for [tw_encrypt()] (see its section Threads).
#'
#' @section Files:
#' Permissions: an encrypted output gets the permission bits a new file
#' gets from the session's umask (`0666` less the umask, so `0644` under
#' the usual umask `022`), as `age -o` and most tools create files, so that
#' a team can share it; a decrypted output is `0600`, readable by its owner
#' alone. Key files ([tw_write_identity()]) are `0600` too. An output is
#' `0600` while it is written and gets its permissions just before it is
#' named; a replaced file's permissions are not kept.
#'
#' Pipes as input: `input` may be a pipe or FIFO (a named pipe, or
#' `/dev/stdin`), as may the files that [tw_read_rds()], [tw_inspect()],
#' [tw_identity()] and [tw_read_recipients()] read. It is read as it comes,
#' on one thread; a FIFO is opened without waiting for a writer, and while
#' the call waits for a writer or for data, Ctrl-C stops it as it stops
#' any long work.
#'
#' Failures: a file that cannot be read or written (a full disk, a
#' file-size limit, an I/O error) is an error of kind `"io"` that names
#' that file, never one of kind `"encrypt"` or `"decrypt"`, which are
#' about the data and the keys.
#'
#' What a killed process can leave: when `overwrite = TRUE` replaces a
#' file, the complete output is given a temporary name,
#' `<output>.age-` followed by 16 hexadecimal digits, for the instant
#' before it is renamed over `output`. A process killed in that instant
#' (only `SIGKILL`, a crash or a power cut: other signals are held back
#' then) leaves the output under that name, with the permissions it would
#' have had. On macOS and the other systems without unnamed files, and on
#' Linux file systems without them, the output has such a name the whole
#' time it is written, mode `0600`, and any killed process leaves it. The next write to the same `output` (by any of these
#' functions, [tw_save_rds()] or [tw_write_identity()]) removes every file
#' of that name pattern that is a regular file of mode `0600` owned by the
#' same user and not being written; encrypted leftovers with wider
#' permissions stay, to be removed by hand.
#'
#' @section Windows:
#' The same guarantees hold with the means Windows has. The output is a
#' file under a temporary name beside `output` (`output` followed by
#' `.age-` and 16 hexadecimal digits) that no other process can open and
#' that the system deletes when its last handle closes, so that a process
#' killed midway leaves nothing behind; when complete it is flushed to
#' disk and renamed onto `output` through its handle, which refuses an
#' existing `output` in the same step, or with `overwrite = TRUE` replaces
#' it in one step. Where Windows differs:
#' * a process killed in the instant between the end of the work and the
#'   rename (two system calls; no signal can be held back on Windows) can
#'   leave the complete output under its temporary name; the next write to
#'   the same `output` removes it, as it removes every file of that name
#'   pattern that is a regular file (no link or junction) of the same
#'   user, with one link, that no program holds open and that is not
#'   read-only, encrypted leftovers included;
#' * there are no permission bits: access rights stand in for them. A
#'   decrypted output and a key file get access rights of their own,
#'   inheriting nothing from the directory, that let their user, the
#'   system and the Administrators group in, no one else (what `0600`
#'   means elsewhere); an encrypted output gets the access rights the
#'   directory passes on to new files, as every file written by R does
#'   (what the umask gives elsewhere);
#' * pipes as input are named pipes (paths such as `//./pipe/name`), whose
#'   writer must exist when the input is opened (nothing waits for one);
#'   while the call waits for data, Ctrl-C stops it as elsewhere;
#' * names that Windows reserves for devices (`NUL`, `CON`, `PRN`, `AUX`,
#'   `COM0` to `COM9`, `LPT0` to `LPT9`, in any case and with any
#'   extension, such as `nul.txt`) are refused as devices are elsewhere;
#'   symbolic links, junctions and other reparse points are refused like
#'   symbolic links;
#' * replacing an `output` that another program holds open succeeds on
#'   Windows 10 (1809) and later on NTFS, and fails with an error of kind
#'   `"io"` on older systems and other file systems;
#' * outputs are always written through the system's file cache (no
#'   direct I/O).
#'
#' @inheritParams tw_encrypt
#' @param input Path of the file to read. For `tw_encrypt_file()`, also a
#'   connection ([url()], [gzfile()], [pipe()], a [tw_file()], ...), read
#'   with [readBin()] in pieces of 1 MiB through a [tw_file()] writer (its
#'   payload on one thread): opened in binary mode when it is not open yet
#'   (and closed again), read from where it stands when it is (then it
#'   must be in binary mode). `output` must be given then.
#' @param output Path of the file to write. By default, for
#'   `tw_encrypt_file()` the input's path with `.age` added, for
#'   `tw_decrypt_file()` the input's path without its `.age` (an input
#'   whose name does not end in `.age` then needs `output`).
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
#'
#' \donttest{
#' # Many files on worker processes: give the workers paths (the files,
#' # the recipients, the key file), never identity objects, and one thread
#' # each.
#' dir <- tempfile()
#' dir.create(dir)
#' files <- file.path(dir, paste0("part-", 1:4, ".csv"))
#' for (f in files) write.csv(iris, f, row.names = FALSE)
#' key <- file.path(dir, "key.txt")
#' tw_write_identity(id, key)
#' cl <- parallel::makePSOCKcluster(2)
#' sealed <- parallel::parLapply(cl, files, function(file, recipients) {
#'   options(tarnwell.threads = 1)
#'   tarnwell::tw_encrypt_file(file, recipients = recipients)
#' }, recipients = tw_recipients(id))
#' back <- parallel::parLapply(cl, unlist(sealed), function(sealed, key) {
#'   options(tarnwell.threads = 1)
#'   tarnwell::tw_decrypt_file(sealed, paste0(sealed, ".csv"), identity = key)
#' }, key = key)
#' parallel::stopCluster(cl)
#' identical(unname(tools::md5sum(unlist(back))), unname(tools::md5sum(files)))
#' unlink(dir, recursive = TRUE)
#' }
tw_encrypt_file <- function(input, output = paste0(input, ".age"), recipients = NULL,
                            passphrase = NULL, armor = FALSE, work_factor = 18L,
                            overwrite = FALSE, ...) {
  check_dots(..., kind = "encrypt")
  if (inherits(input, "connection")) {
    encrypt_connection(input, if (!missing(output)) output, recipients, passphrase, armor,
                       given(work_factor), overwrite)
    return(invisible(output))
  }
  armor <- check_flag(armor, "armor", "encrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  use_threads("encrypt")
  from <- check_path(input, "input")
  to <- check_output(output, "output", overwrite)
  target <- encryption_target(recipients, passphrase, given(work_factor))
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
tw_decrypt_file <- function(input, output = NULL, identity = NULL, passphrase = NULL,
                            overwrite = FALSE, ...) {
  check_dots(..., kind = "decrypt")
  overwrite <- check_flag(overwrite, "overwrite", "io")
  use_threads("decrypt")
  from <- check_path(input, "input")
  if (is.null(output)) {
    if (!grepl(".\\.age$", basename(input))) {
      abort("io", "input does not end in \".age\": give output =")
    }
    output <- sub("\\.age$", "", input)
  }
  check_pqc_decrypt(from, sys.call())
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
  if (.Platform$OS.type == "windows") {
    # The library takes UTF-8 there and hands the path to the system's
    # wide-character calls (R's native encoding is UTF-8 from R 4.2 on).
    path <- enc2utf8(path.expand(path))
    return(vapply(path, function(p) rawToChar(charToRaw(p)), "", USE.NAMES = FALSE))
  }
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
