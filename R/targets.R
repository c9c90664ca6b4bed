#' Encrypted storage for targets pipelines
#'
#' A storage format for the targets package: each target's value is
#' written as [tw_save_rds()] writes it, encrypted to `recipients`, and
#' read with [tw_read_rds()] and a key file. Give it to
#' `targets::tar_option_set(format = )` for the whole pipeline, or to
#' `targets::tar_target(format = )` for some targets. Workers on other
#' machines (crew or future backends) write with the recipients alone, and
#' read the targets they depend on with their own copy of the key file.
#'
#' The format is stored in the pipeline's metadata as text, so only public
#' information goes into it: the recipient strings, and the path of the key
#' file when `identity` is given; never a secret key. Where `identity` is
#' `NULL`, each process that reads a target (the workers, and the session
#' that calls `targets::tar_read()`) finds the key file's path in the
#' option `tarnwell.identity`, or else in the environment variable
#' `TARNWELL_IDENTITY`. Local workers (crew's local controller, callr)
#' inherit the environment of the session that starts the pipeline, not
#' its options; on remote workers, set the variable in the worker's
#' environment, or the option in its R profile. The key file may be
#' passphrase-protected only where a passphrase can be asked for (an
#' interactive session), which pipeline workers are not.
#'
#' Every file in `_targets/objects` is then an age file that any age tool
#' decrypts to what [saveRDS()] writes. Encryption is randomised, so a
#' target that is rebuilt gets a new file even when its value did not
#' change, and the targets after it run again.
#'
#' @param recipients The recipients every target is encrypted to, as for
#'   [tw_encrypt()] (identities and key files stand for their recipients);
#'   turned into recipient strings now.
#' @param identity The path of the key file to read targets with, or
#'   `NULL` for the option `tarnwell.identity` or the environment variable
#'   `TARNWELL_IDENTITY` at the time of reading. Identity objects and
#'   identity strings are refused: they would be stored in the metadata.
#' @param compress As for [tw_save_rds()].
#' @return The format, a string for `targets::tar_target(format = )` and
#'   `targets::tar_option_set(format = )`.
#' @seealso `targets::tar_format()`, which this uses.
#' @export
#' @examples
#' if (requireNamespace("targets", quietly = TRUE)) {
#'   id <- tw_keygen()
#'   key <- tempfile()
#'   tw_write_identity(id, key)
#'   # In _targets.R:
#'   # tar_option_set(format = tw_tar_format(recipients = tw_recipients(id), identity = key))
#'   format <- tw_tar_format(recipients = id, identity = key)
#'   unlink(key)
#' }
tw_tar_format <- function(recipients, identity = NULL, compress = TRUE) {
  if (!requireNamespace("targets", quietly = TRUE)) {
    abort("internal", "tw_tar_format() needs the targets package")
  }
  recipients <- as_recipients(recipients)
  if (length(recipients) == 0 || anyNA(recipients)) {
    abort("recipient", "recipients must name at least one recipient")
  }
  compress <- check_compress(compress)
  if (!is.null(identity)) {
    if (!is.character(identity) || length(identity) != 1 || is.na(identity) ||
        !nzchar(identity) || is_identity_string(identity)) {
      abort("identity", paste("identity must be the path of a key file (secret keys would be",
                              "stored in the pipeline's metadata)"))
    }
  }
  targets::tar_format(
    read = function(path) {
      key <- IDENTITY
      if (is.null(key)) key <- getOption("tarnwell.identity")
      if (is.null(key) && nzchar(Sys.getenv("TARNWELL_IDENTITY"))) {
        key <- Sys.getenv("TARNWELL_IDENTITY")
      }
      if (is.null(key)) {
        stop("no key file to read encrypted targets: set the option tarnwell.identity or ",
             "the environment variable TARNWELL_IDENTITY to its path", call. = FALSE)
      }
      tarnwell::tw_read_rds(path, identity = key)
    },
    write = function(object, path) {
      tarnwell::tw_save_rds(object, path, recipients = RECIPIENTS, compress = COMPRESS,
                            overwrite = TRUE)
    },
    substitute = list(RECIPIENTS = recipients, IDENTITY = identity, COMPRESS = compress)
  )
}

# The placeholders that targets::tar_format() replaces with the values of
# `substitute` when it writes the format.
utils::globalVariables(c("IDENTITY", "RECIPIENTS", "COMPRESS"))
