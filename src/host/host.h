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

#include <cstdint>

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

/// Registered routines ///

SEXP age_c_keygen();
SEXP age_c_identity_free(SEXP handle);

#endif
