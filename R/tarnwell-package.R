#' tarnwell: encryption in the age file format
#'
#' Encrypts and decrypts R objects, text, raw vectors and files in the age
#' v1 file format, to public keys (X25519 or hybrid post-quantum) or to a
#' passphrase, binary or ASCII-armored. Its files open in every other age
#' implementation, and it opens theirs. Start with the vignette:
#' `vignette("getting-started", package = "tarnwell")`.
#'
#' @section Keys:
#' * [tw_keygen()]: a new identity (secret key), hybrid post-quantum, or
#'   with `pq = FALSE` legacy X25519.
#' * [tw_recipients()]: the recipient strings (public keys) of an identity.
#' * [tw_write_identity()], [tw_identity()]: write and read key files, plain
#'   or protected by a passphrase; `tw_identity()` also takes identity
#'   strings.
#' * [tw_read_recipients()]: read a recipients file (one recipient per
#'   line, as `age -R` reads it).
#' * [tw_export_identity()]: the secret keys as text, for a keyring or a CI
#'   secret (the one function that returns a secret key).
#'
#' @section Encrypting and decrypting:
#' * [tw_save_rds()], [tw_read_rds()]: R objects, as [saveRDS()] and
#'   [readRDS()].
#' * [tw_encrypt()], [tw_decrypt()]: raw vectors and text in memory.
#' * [tw_encrypt_file()], [tw_decrypt_file()]: file to file, without
#'   holding either in memory.
#' * [tw_file()]: an age file as an R connection, for R's readers and
#'   writers ([read.csv()], [readLines()], [saveRDS()], ...), with
#'   [seek()] at the cost of a chunk.
#' * [tw_tar_format()]: encrypted storage for targets pipelines.
#' * [tw_inspect()]: what an age file shows without a key (stanzas, sizes).
#'
#' Encryption takes `recipients` (recipient strings, identities, key files
#' or recipients files) or a `passphrase` (a string, or `TRUE` to ask
#' without echo), and `armor = TRUE` for ASCII-armored text; decryption
#' takes an `identity` (identities, identity strings or key files) or the
#' `passphrase`.
#'
#' @section Options and environment variables:
#' * `tarnwell.threads` (option) or `TARNWELL_THREADS` (environment): the
#'   number of threads that seal and open large payloads; by default every
#'   core the process may run on. See [tw_encrypt()], section Threads.
#' * `tarnwell.progress` (option): `TRUE` (the default) or `FALSE`. Whether
#'   steps that last longer than about two seconds (large payloads, scrypt
#'   at high work factors) show a progress bar (package cli) in an
#'   interactive session; non-interactive sessions never show one.
#'   Interrupting (Ctrl-C) stops any step quickly, whatever the option: see
#'   [tw_encrypt()], section Interrupts and progress.
#' * `tarnwell.identity` (option) or `TARNWELL_IDENTITY` (environment):
#'   the key file that [tw_tar_format()] reads targets with, when the
#'   format names none.
#' * `tarnwell.legacy_warning` (option): `TRUE` (the default) or `FALSE`.
#'   Whether making X25519 keys and encrypting to X25519 recipients warns
#'   (once per session each); see [tw_encrypt()], section Post-quantum
#'   policy.
#' * `tarnwell.pqc_required` (option) or `AGE_PQC_REQUIRED` (environment,
#'   as other age tools read it): `"YES"`, `"ALLOW_ONLY_DECRYPT"` or
#'   `"ALLOW_INSECURE"` (the default); the option wins. See [tw_encrypt()],
#'   section Post-quantum policy.
#' * `TARNWELL_SIMD` (environment, read when the package is loaded):
#'   `portable`, `avx2` or `avx512` (x86-64), or `neon` (arm64) forces a
#'   set of ChaCha20-Poly1305 variants; by default the fastest the CPU has.
#'
#' @section Systems:
#' * Linux (x86-64): built and tested in full by the project's continuous
#'   integration: the native suites, the R tests, `R CMD check --as-cran`,
#'   the interoperability matrix with other age implementations,
#'   sanitizers, a constant-time check and fuzzing.
#' * Windows (x86-64): the native library and its test suites are built
#'   with the MinGW-w64 compiler (the one Rtools ships) and pass under
#'   Wine, output files, refusals, randomness, renames and fault injection
#'   included; the R glue is compiled for Windows against R's headers. R
#'   itself on Windows is not run there, so the R tests and `R CMD check`
#'   on Windows are not part of it. Where Windows guarantees differ (a kill
#'   during the commit, access rights in place of permission bits, device
#'   names, pipes), the section Windows of [tw_encrypt_file()] says so.
#' * Linux (arm64): the native library and its test suites are
#'   cross-built and pass under an emulator (qemu), the NEON variants
#'   checked byte for byte against the portable code; the R package itself
#'   is not run on arm64 there.
#' * macOS (x86-64 and arm64) and other POSIX systems: they take the
#'   portable path of the platform layer (a named temporary file renamed
#'   into place, `getentropy()`, `F_FULLFSYNC` on macOS), which the
#'   continuous integration builds and tests on Linux, native suites and R
#'   tests; no build runs on macOS itself. A process killed while it writes
#'   can leave its temporary file there (see [tw_encrypt_file()]).
#'
#' The vector variants (ChaCha20, Poly1305, the two together in one pass,
#' Keccak, ML-KEM) are chosen at load on every system, only where the CPU
#' has the instructions and the operating system saves their registers.
#'
#' @section Errors:
#' Every failure is a condition of class `tarnwell_error_<kind>` and
#' `tarnwell_error`; see the section Errors in [tw_encrypt()].
#'
#' @seealso The vignette, `vignette("getting-started", package = "tarnwell")`;
#'   the age v1 format: <https://age-encryption.org/v1>.
#' @keywords package
#' @examples
#' # No progress bars, in this session:
#' op <- options(tarnwell.progress = FALSE)
#' secret <- tw_encrypt("attack at dawn", passphrase = "correct horse", work_factor = 10)
#' options(op)
#' @useDynLib tarnwell, .registration = TRUE
#' @importFrom cli cli_progress_bar
"_PACKAGE"

# When the namespace goes, anything (pkgload, library.dynam.unload()) may
# unload the library after it, and nothing may be left that would run its
# code: the package's open connections are closed as unused ones are (a
# writer's output discarded), then the worker threads that wait between
# calls are joined and the finalizers of identities run (their keys wiped
# and freed).
.onUnload <- function(libpath) {
  for (i in getAllConnections()) {
    con <- tryCatch(getConnection(i), error = function(e) NULL)
    if (inherits(con, "tarnwell_file")) {
      tryCatch(abandon(con), error = function(e) NULL)
    }
  }
  tryCatch(.Call(age_c_unload), error = function(e) NULL)
  invisible()
}

# cli draws the progress bars through its C API, which needs its namespace
# loaded: the import above sees to that.
