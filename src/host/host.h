// Host interface: the routines registered with R, their result pairs and
// the identity handles. This directory is the only one that includes R's
// headers. R errors unwind with longjmp, so no function here keeps a C++
// object with a non-trivial destructor alive across an R API call, and
// heap blocks are released before any call that may raise.
#ifndef TARNWELL_HOST_H
#define TARNWELL_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <cstdint>

#include "runtime/runtime.h"
#include "stream/stream.h"

/// Identity handles ///

// The keys an identity handle owns: count 32-byte X25519 secret keys as
// generated or decoded (not clamped). Both blocks come from sys_malloc.
struct idlist {
    uint8_t *keys;
    int64_t count;
};

// A new external pointer tagged "age_identity_ptr", with a null address and
// the finalizer (also run at exit) registered. Handles are made before the
// keys they will own, so that an allocation error raised by R can never
// strand a key list outside any handle.
SEXP identity_alloc();
// Hands list to handle (made by identity_alloc); the handle owns it from
// now on. Makes no R allocation.
void identity_wrap(SEXP handle, idlist *list);
// The handle's idlist when handle is a live identity handle, else null.
idlist *identity_get(SEXP handle);
// Wipes and frees a live handle's keys and clears its address; anything
// else is ignored.
void identity_release(SEXP handle);

/// Result pairs ///

// list(kind, message) for a failure.
SEXP result_error(const char *kind, const char *message);
// list("", value) for a success.
SEXP result_ok(SEXP value);
// The pair ("identity", "invalid or freed identity").
SEXP result_bad_identity();

/// Arguments ///

// The text of x's first element when x is a character vector with a first
// element that is not NA, else null. Call it before holding heap memory or
// secrets: STRING_ELT may allocate for a deferred string vector.
const char *arg_text(SEXP x);

/// Identity parsing, public keys and key files ///

// A key array under construction: count 32-byte secret keys in a heap block
// of capacity slots (null while capacity is 0).
struct keyarray {
    uint8_t *keys;
    int64_t count;
    int64_t capacity;
};

enum { IDENTITY_NOMEMORY = -1, IDENTITY_UNSUPPORTED = -2 };

// Decodes an identity string into the next slot, growing the array (4
// slots, then doubling; the old block is wiped). Returns 1 when the key was
// added, 0 when text is not a valid identity string, IDENTITY_NOMEMORY
// when growing failed (the array is unchanged), IDENTITY_UNSUPPORTED for
// an identity type this build does not know ("AGE-SECRET-KEY-PQ-...").
int idlist_add(keyarray *array, const char *text);

/// Output files and path messages ///

// Room for a failure message that names a path.
const size_t PATHMSG_MAX = 4096 + 256;

// Writes "reason: 'path'" into msg (PATHMSG_MAX bytes). Returns msg.
const char *pathmessage(char *msg, const char *reason, const char *path);

// age_open_output and age_commit_output with their failure text, naming the
// target, in msg (PATHMSG_MAX bytes). Return 0 or -1.
int open_output(outfile *out, const char *target, int replace, char *msg);
int commit_output(outfile *out, char *msg);

/// Engine adapters ///
// The in-memory and file routines run the engine through these: each takes
// the two buffer records and its context record and returns what the
// engine returns (null or a message).

typedef const char *(*engine_adapter)(ibuf *in, obuf *out, void *context);

// Public keys for path_encipher; identity keys (read in place from a
// handle) for path_decipher.
struct keyctx {
    const uint8_t *keys;
    uint64_t count;
};

// Passphrase and work factor for path_encipher_passphrase; the work factor
// is ignored by path_decipher_passphrase.
struct passctx {
    const char *passphrase;
    int32_t workfactor;
};

const char *path_encipher(ibuf *in, obuf *out, void *context);             // keyctx
const char *path_decipher(ibuf *in, obuf *out, void *context);             // keyctx
const char *path_encipher_passphrase(ibuf *in, obuf *out, void *context);  // passctx
const char *path_decipher_passphrase(ibuf *in, obuf *out, void *context);  // passctx

/// In-memory routines ///

// Converts a character vector of 62-character recipient strings into a new
// heap array of 32-byte public keys (owned by the caller, no secret).
// Returns null, or a message with nothing left allocated.
const char *parse_recipients(SEXP strings, uint8_t **keys, uint64_t *count);

// The work factor argument as Rf_asInteger reads it; NA for types that
// Rf_asInteger would refuse with an R error (raw, list, ...).
int workfactor_arg(SEXP x);
// 1 when the scrypt work factor (an R integer, NA included) is in 2..22.
int workfactor_valid(int workfactor);

/// File-path routines ///

// Runs adapter from the file input into an output for output (see
// age_open_output), named only on success (replacing an existing regular
// file only when replace is set). armor goes to obuf, capture to ibuf (0
// for plaintext input). A failure reported by the engine gets kind; all
// else is "io", with the path named. Returns a result pair; nothing of the
// output survives a failure.
SEXP path_op(const char *input, const char *output, int armor, int capture, int replace,
             engine_adapter adapter, void *context, const char *kind);

/// Threads ///

// The jobctl of an engine call: the threads set with age_c_threads, else
// every core the process may run on; no hook.
jobctl host_job();

/// Registration ///

// Registers the routine table with R, refuses lookups by name and forces
// calls through the registered symbols. Called once by R_init_tarnwell
// (src/init.cpp), the entry point R looks for when it loads the library.
void host_register(DllInfo *dll);

/// Registered routines ///

SEXP age_c_keygen();
SEXP age_c_identity_parse(SEXP identities, SEXP is_file);
SEXP age_c_identity_pubkeys(SEXP handle);
SEXP age_c_identity_write(SEXP handle, SEXP path, SEXP created, SEXP overwrite);
SEXP age_c_identity_free(SEXP handle);
SEXP age_c_encrypt(SEXP data, SEXP recipients, SEXP armor);
SEXP age_c_decrypt(SEXP data, SEXP handle);
SEXP age_c_encrypt_path(SEXP input, SEXP output, SEXP recipients, SEXP armor, SEXP overwrite);
SEXP age_c_decrypt_path(SEXP input, SEXP output, SEXP handle, SEXP overwrite);
SEXP age_c_encrypt_passphrase(SEXP data, SEXP passphrase, SEXP armor, SEXP workfactor);
SEXP age_c_decrypt_passphrase(SEXP data, SEXP passphrase);
SEXP age_c_encrypt_path_passphrase(SEXP input, SEXP output, SEXP passphrase, SEXP armor,
                                   SEXP workfactor, SEXP overwrite);
SEXP age_c_decrypt_path_passphrase(SEXP input, SEXP output, SEXP passphrase, SEXP overwrite);
// Writes the raw vector data to path as every output is written (see
// age_open_output). With data NULL, only makes the checks of the target
// that come first, so that callers can refuse a target before any work.
SEXP age_c_write_raw(SEXP data, SEXP path, SEXP overwrite);
// Sets the threads later engine calls may use, the caller's included:
// a whole number from 1 (larger ones count as CREW_MAX), or NA for the
// default, every core the process may run on. Returns ("", the number in
// effect).
SEXP age_c_threads(SEXP threads);

#endif
