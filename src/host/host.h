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

#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

/// Identity lists ///

// A growing heap array of entries of size bytes: count entries in a block
// of capacity (null while capacity is 0) from sys_malloc. It grows by
// allocating, copying, wiping and freeing, never by realloc, which would
// hand the old block back unwiped.
struct secretarray {
    uint8_t *data;
    size_t size;
    int64_t count;
    int64_t capacity;
};

enum { IDENTITY_X25519 = 0, IDENTITY_PQ = 1 };

// The identities an identity handle owns, in the order given (key files in
// line order): types holds one IDENTITY_* byte per identity, and each
// type's identities are in their own array, in that order: x25519identity
// entries (secret keys as generated or decoded, not clamped, with their
// public keys) and pqidentity entries (expanded once, from the seed).
struct idlist {
    secretarray types;
    secretarray x25519;
    secretarray pq;
};

// An empty list: nothing allocated yet.
void idlist_init(idlist *list);
// Wipes and frees the list's blocks, whole capacity included, and leaves
// it empty.
void idlist_free(idlist *list);
// The list as the decryption driver takes it, pointing into the list.
identityset idlist_identities(const idlist *list);

enum { IDENTITY_NOMEMORY = -1 };

// Adds an identity of type (IDENTITY_*) from its 32 secret bytes (the
// X25519 key, or the hybrid seed, which is expanded here), growing the
// arrays (4 entries, then doubling). Returns 1, 0 when the key is unusable
// (an X25519 key without a valid public key), or IDENTITY_NOMEMORY (the
// list unchanged). Does not wipe secret.
int idlist_push(idlist *list, int type, const uint8_t secret[32]);
// Decodes an identity string ("AGE-SECRET-KEY-1..." or
// "AGE-SECRET-KEY-PQ-1...", either all upper or all lower case) and adds it
// as idlist_push does. Returns 1, 0 when text is not a valid identity
// string, or IDENTITY_NOMEMORY.
int idlist_add(idlist *list, const char *text);
// Appends a copy of every identity of from, in order. Returns 1 or
// IDENTITY_NOMEMORY (list then holds a prefix of them).
int idlist_append(idlist *list, const idlist *from);
// The recipient string of entry at of the type's array into out (room for
// PQ_RECIPIENT_LEN + 1 bytes): its length, or 0 when encoding fails.
// Callers walk types in order and count each type's entries as they go.
size_t idlist_recipient(const idlist *list, int type, int64_t at, char *out);

/// Finalizers ///

// Registers fin on handle, to be run when R collects the handle or at R's
// exit, as R_RegisterCFinalizerEx(handle, fin, TRUE) does, and keeps count
// of it until it has run: host_finalize_all() runs every one not yet run,
// at once, when the namespace goes. A finalizer is code of this library,
// which may then be unloaded; R must never be left one to call. (Should
// the count not grow, for want of memory, fin is registered all the same,
// untracked.)
void host_finalizer(SEXP handle, R_CFinalizer_t fin);
void host_finalize_all();

/// Identity handles ///

// A new external pointer tagged "age_identity_ptr", with a null address and
// the finalizer (also run at exit) registered. Handles are made before the
// keys they will own, so that an allocation error raised by R can never
// strand a key list outside any handle.
SEXP identity_alloc();
// Hands list (a heap record, with at least one identity) to handle (made
// by identity_alloc); the handle owns it from now on. Makes no R
// allocation.
void identity_wrap(SEXP handle, idlist *list);
// The handle's idlist when handle is a live identity handle, else null.
idlist *identity_get(SEXP handle);
// Wipes and frees a live handle's identities and record and clears its
// address; anything else is ignored.
void identity_release(SEXP handle);

/// Result pairs ///

// list(kind, message) for a failure.
SEXP result_error(const char *kind, const char *message);
// list("", value) for a success.
SEXP result_ok(SEXP value);
// The pair ("identity", "invalid or freed identity").
SEXP result_bad_identity();
// Why an identity cannot be saved in an R object.
extern const char identity_unsaved[];
// The pair ("interrupt", "interrupted"): R's interrupt, taken while the
// routine worked, for the R wrapper to raise again.
SEXP result_interrupt();

/// Arguments ///

// The text of x's first element when x is a character vector with a first
// element that is not NA, else null. Call it before holding heap memory or
// secrets: STRING_ELT may allocate for a deferred string vector.
const char *arg_text(SEXP x);

/// Output files and messages ///

// Room for a failure message that names a path.
const size_t PATHMSG_MAX = 4096 + 256;

// Copies text into msg (size bytes), cut and terminated. Returns msg.
const char *copytext(char *msg, size_t size, const char *text);
// 1 when a path looks like a mistyped identity string: such a path is never
// named in a message.
int looks_secret(const char *path);

// Writes "reason: 'path'" into msg (PATHMSG_MAX bytes). Returns msg.
const char *pathmessage(char *msg, const char *reason, const char *path);

// age_open_output (mode OUTPUT_*) and age_commit_output with their failure
// text, naming the target, in msg (PATHMSG_MAX bytes). Return 0 or -1.
int open_output(outfile *out, const char *target, int replace, int mode, char *msg);
int commit_output(outfile *out, char *msg);

/// Engine adapters ///
// The in-memory and file routines run the engine through these: each takes
// the two buffer records and its context record and returns what the
// engine returns (null or a message).

typedef const char *(*engine_adapter)(ibuf *in, obuf *out, void *context);

// Passphrase and work factor for path_encipher_passphrase; the work factor
// is ignored by path_decipher_passphrase.
struct passctx {
    const char *passphrase;
    int32_t workfactor;
};

const char *path_encipher(ibuf *in, obuf *out, void *context);             // recipientset
const char *path_decipher(ibuf *in, obuf *out, void *context);             // identityset
const char *path_encipher_passphrase(ibuf *in, obuf *out, void *context);  // passctx
const char *path_decipher_passphrase(ibuf *in, obuf *out, void *context);  // passctx

/// In-memory routines ///

// Converts a character vector of recipient strings (X25519 "age1...", 62
// characters, and hybrid "age1pq1...", 1959) into set, whose arrays point
// into one new heap block, *owned (the caller frees it; no secret). A mix
// that recipientmix refuses is refused here, before any work. Returns
// null, or a message with nothing left allocated.
const char *parse_recipients(SEXP strings, recipientset *set, uint8_t **owned);

// The work factor argument as Rf_asInteger reads it; NA for types that
// Rf_asInteger would refuse with an R error (raw, list, ...).
int workfactor_arg(SEXP x);
// 1 when the scrypt work factor (an R integer, NA included) is in 2..22.
int workfactor_valid(int workfactor);

/// File-path routines ///

// Runs adapter from the file input into an output for output (see
// age_open_output; for kind "encrypt" a shared one, else private), named
// only on success (replacing an existing regular file only when replace
// is set). armor goes to obuf, capture to ibuf (0 for plaintext input). A
// failure of the engine's own gets kind; all else (a read of the input or
// a write of the output that failed included) is "io", with the path
// named. Returns a result pair; nothing of the output survives a failure.
SEXP path_op(const char *input, const char *output, int armor, int capture, int replace,
             engine_adapter adapter, void *context, const char *kind);

/// Threads, interrupts and progress ///

// The jobctl of an engine call: the threads set with age_c_threads, else
// every core the process may run on; no hook.
jobctl host_job();

// A routine's long work as the engine sees it (job, handed down through
// ibuf::job or the key-file readers): host_job()'s threads and a hook that
// the engine runs on R's thread. At most every 50 ms of work the hook
// takes a pending user interrupt (under R_ToplevelExec: nothing unwinds)
// and then stops the work; in a call that shows progress (age_c_progress)
// it draws a cli progress bar for the payload and for scrypt, which cli
// shows once the bar has lasted its show_after delay (2 s by default).
struct hostjob {
    jobctl job;
    const char *label;  // the payload bar's name: "Encrypting", "Decrypting"
    int show;           // a bar may be drawn
    int stopped;        // the work stops
    int interrupted;    // because an interrupt was taken
    int32_t barstage;   // the stage of the bar drawn, -1 for none
    SEXP bar;           // that bar, preserved; null for none
    uint64_t next;      // sys_clock() of the next visit to R
};

// 1 when R had a user interrupt pending, which is then taken without any
// jump (under R_ToplevelExec) and without R's own output (its newline) or
// the option "interrupt", which the R wrapper runs when it raises the
// interrupt again. Call it on R's thread only.
int takeinterrupt();
// Prints the newline R prints after an interrupt, for an interrupt taken
// with takeinterrupt() outside a job (job_end prints its own).
void interruptnewline();

// For work that moves bytes on R's thread while R runs it (R's
// serialisation, connections): counts n more bytes in *counter, and once
// 4 MiB have passed since the last check, asks as takeinterrupt does.
// Returns 1 when an interrupt was taken (R's newline then printed).
int interrupt_due(uint64_t *counter, uint64_t n);

// Starts a routine's job. Makes no R call.
void job_begin(hostjob *h, const char *label);
// Takes an interrupt that came after the hook's last visit, then ends the
// bar, clearing it from the screen; after an interrupt where no bar was
// on the screen, prints R's newline. Returns 1 when the call was
// interrupted: the routine discards its output and returns
// result_interrupt(). Makes R calls, none of which unwinds; call it once
// the engine has returned, before the output is named.
int job_end(hostjob *h);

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
// As age_c_keygen, with a hybrid post-quantum identity.
SEXP age_c_keygen_pq();
// As age_c_identity_parse, reading passphrase-encrypted key files too (an
// age file whose one stanza is scrypt, holding a key file's text) with
// passphrase, a string used for every such file. With passphrase NULL the
// first such file ends the call with the pair ("passphrase", its path, or
// "" for a path that looks like a mistyped identity string), so that the
// caller can ask for the passphrase and call again.
SEXP age_c_identity_parse_passphrase(SEXP identities, SEXP is_file, SEXP passphrase);
// As age_c_identity_write, but the file is the key file's text encrypted
// to passphrase at the scrypt work factor (2 to 22), armored.
SEXP age_c_identity_write_passphrase(SEXP handle, SEXP path, SEXP created, SEXP overwrite,
                                     SEXP passphrase, SEXP workfactor);
// The recipient strings of a recipients file, in order; a line that is not
// a recipient string of a known type fails ("recipient") naming its number.
// A key file fails with the kind "keyfile", for the caller to read it as
// one.
SEXP age_c_recipients_read(SEXP path);
// What the age file in a raw vector, or at a path, shows without any key:
// list(armored, stanza types, scrypt work factors (NA for other stanzas),
// header size, payload size, plaintext size (NA when the payload is no
// valid sequence of chunks)), sizes in bytes as doubles. A malformed header
// fails with the kind "format" and where it fails.
SEXP age_c_inspect(SEXP x);
// Sets the threads later engine calls may use, the caller's included:
// a whole number from 1 (larger ones count as CREW_MAX), or NA for the
// default, every core the process may run on. Returns ("", the number in
// effect).
SEXP age_c_threads(SEXP threads);
// Serialises object (XDR, version 3) into an age file at path, to the
// recipient strings, streamed: through gzip (level 6, as saveRDS writes it)
// when compress is TRUE, into the payload as it is sealed, into an output
// made as every output is (see age_open_output). A failure inside R's
// serialisation (a write, an interrupt) signals a condition of class
// "tarnwell_stream" with fields message and kind; R's own errors pass as
// they are; either way nothing of the output is left. Other failures come
// as result pairs.
SEXP age_c_save_rds(SEXP object, SEXP path, SEXP recipients, SEXP armor, SEXP compress,
                    SEXP overwrite);
// The same to a passphrase at the scrypt work factor (2 to 22).
SEXP age_c_save_rds_passphrase(SEXP object, SEXP path, SEXP passphrase, SEXP armor,
                               SEXP workfactor, SEXP compress, SEXP overwrite);
// Unserialises the object in the age file at path, with the identity
// handle's keys, streamed out of the payload as it is opened; gzip is
// undone when the plaintext starts with its magic bytes. The object is
// returned only after the whole payload has authenticated. Failures as for
// age_c_save_rds.
SEXP age_c_read_rds(SEXP path, SEXP handle);
// The same with a passphrase.
SEXP age_c_read_rds_passphrase(SEXP path, SEXP passphrase);
// An R connection (class c("tarnwell_file", "connection")) reading the age
// file at path, open in mode ("r", "rt" or "rb"), with the identity
// handle's keys, or with passphrase when it is not NULL (handle is then
// ignored). The header is opened now; the payload's plaintext is released
// chunk by chunk as R reads, each chunk once it has authenticated, and a
// failure met while reading raises the package's condition (class
// tarnwell_error_<kind>, fields message, call and kind) as an R error. A
// binary file in a regular file can be positioned
// anywhere at the cost of one chunk; other input is read front to back
// (an armored regular file goes back by reading again from its start).
SEXP age_c_conn_read(SEXP path, SEXP mode, SEXP handle, SEXP passphrase);
// An R connection writing an age file to path, open in mode ("w", "wt" or
// "wb"), to the recipient strings, or to passphrase at the scrypt work
// factor when it is not NULL, armored or not. The header is written now,
// into an output made as every output is (see age_open_output); the file
// gets its name only from age_c_conn_finish. A connection closed without
// it (garbage-collected) or whose writing failed leaves nothing.
SEXP age_c_conn_write(SEXP path, SEXP mode, SEXP recipients, SEXP passphrase, SEXP workfactor,
                      SEXP armor, SEXP overwrite);
// For close() on a connection of age_c_conn_write: with commit TRUE seals
// the last chunk and names the file, ("", TRUE), or fails (nothing of the
// file is left); otherwise discards the output, ("", NULL). ("", NULL) for
// any other connection, or one already done; a writer that failed gives
// its failure again. The connection is still to be closed by R.
SEXP age_c_conn_finish(SEXP con, SEXP commit);
// Joins the worker threads that wait between calls and runs every pending
// finalizer of the library's handles (.onUnload): identities are wiped and
// freed, connections' secrets wiped. Open connections are closed by R first.
SEXP age_c_unload();
// Whether later calls draw progress bars (TRUE; anything else is FALSE).
// The R wrappers set it before every call from the option
// tarnwell.progress and interactive(). Returns ("", the setting).
SEXP age_c_progress(SEXP show);
// One new handle holding copies of the identities of every handle in the
// list handles, in order.
SEXP age_c_identity_merge(SEXP handles);
// Why each recipient string would be refused ("invalid recipient", "age
// plugin recipients are not supported", ...), "" for one that is taken.
SEXP age_c_recipient_check(SEXP strings);
// "live" for a handle that holds keys; "serialised" for one that came back
// from R's serialisation (its address null, never released here), which
// holds none; "freed" for anything else.
SEXP age_c_identity_state(SEXP handle);
// The identity strings of the handle's keys, in order, in upper case: the
// one routine that hands a secret key to R (for a keyring or a CI secret).
// Its own buffers are wiped; the R strings cannot be.
SEXP age_c_identity_export(SEXP handle);

#endif
