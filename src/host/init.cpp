// Registration, result pairs, identity handles and key generation.
#include <R_ext/Rdynload.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "host/host.h"
#include "runtime/runtime.h"

/// Result pairs ///

SEXP result_error(const char *kind, const char *message)
{
    SEXP pair = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(pair, 0, Rf_mkString(kind));
    SET_VECTOR_ELT(pair, 1, Rf_mkString(message));
    Rf_unprotect(1);
    return pair;
}

SEXP result_ok(SEXP value)
{
    Rf_protect(value);
    SEXP pair = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(pair, 0, Rf_mkString(""));
    SET_VECTOR_ELT(pair, 1, value);
    Rf_unprotect(2);
    return pair;
}

SEXP result_bad_identity() { return result_error("identity", "invalid or freed identity"); }

const char identity_unsaved[] =
    "an identity object cannot be saved: secret keys are never serialised, and a handle "
    "without them would not work; write it to a key file with tw_write_identity()";

SEXP result_interrupt() { return result_error("interrupt", job_interrupted); }

/// Arguments ///

const char *arg_text(SEXP x)
{
    if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1)
        return nullptr;
    SEXP s = STRING_ELT(x, 0);
    return s == R_NaString ? nullptr : R_CHAR(s);
}

const char *copytext(char *msg, size_t size, const char *text)
{
    snprintf(msg, size, "%s", text);
    return msg;
}

int looks_secret(const char *path)
{
    // ASCII case folding by hand: the C locale's functions for it differ
    // between systems (strcasestr is GNU's).
    static const char mark[] = "SECRET-KEY-";
    for (const char *p = path; *p; p++) {
        size_t i = 0;
        while (mark[i] && (p[i] == mark[i] || (p[i] >= 'a' && p[i] <= 'z' && p[i] - 32 == mark[i])))
            i++;
        if (!mark[i])
            return 1;
    }
    return 0;
}

/// Finalizers ///

namespace {

struct finalizer {
    SEXP handle;
    SEXP ref;  // the weak reference that holds fin: R's until fin has run
    R_CFinalizer_t fin;
};

// The pending finalizers. The SEXPs need no protection of ours: while its
// finalizer is pending, R's list of weak references holds the reference,
// and the reference its key, the handle.
finalizer *pending;
size_t npending, cappending;

// What R runs: the entry goes, then its finalizer.
void runpending(SEXP handle)
{
    for (size_t i = npending; i-- > 0;) {
        if (pending[i].handle == handle) {
            R_CFinalizer_t fin = pending[i].fin;
            pending[i] = pending[--npending];
            fin(handle);
            return;
        }
    }
}

}  // namespace

void host_finalizer(SEXP handle, R_CFinalizer_t fin)
{
    if (npending == cappending) {
        size_t cap = cappending ? 2 * cappending : 16;
        void *grown = cap > cappending && cap <= SIZE_MAX / sizeof *pending
                          ? sys_realloc(pending, cap * sizeof *pending)
                          : nullptr;
        if (!grown) {
            R_RegisterCFinalizerEx(handle, fin, TRUE);
            return;
        }
        pending = static_cast<finalizer *>(grown);
        cappending = cap;
    }
    // The reference is made (an R allocation, which may raise an error)
    // before the entry counts.
    SEXP ref = R_MakeWeakRefC(handle, R_NilValue, runpending, TRUE);
    pending[npending++] = {handle, ref, fin};
}

void host_finalize_all()
{
    // Each run goes through runpending, which takes the entry out: a
    // reference R had run already would have taken its entry out then.
    while (npending > 0)
        R_RunWeakRefFinalizer(pending[npending - 1].ref);
    sys_free(pending);
    pending = nullptr;
    cappending = 0;
}

/// Identity handles ///

static SEXP identity_tag() { return Rf_install("age_identity_ptr"); }

// Left in a released handle's protected field. A handle that R
// unserialised (saveRDS(), a worker process) has a null address too, but
// not this mark: its keys were never written.
static SEXP freed_mark() { return Rf_install("age_identity_freed"); }

// Tests 1 to 3 of the handle check: an external pointer with our tag and a
// non-null address.
static idlist *identity_address(SEXP handle)
{
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != identity_tag())
        return nullptr;
    return static_cast<idlist *>(R_ExternalPtrAddr(handle));
}

idlist *identity_get(SEXP handle)
{
    idlist *list = identity_address(handle);
    return list && list->types.data ? list : nullptr;
}

void identity_release(SEXP handle)
{
    idlist *list = identity_address(handle);
    if (!list)
        return;
    idlist_free(list);
    wipe(list, sizeof *list);
    sys_free(list);
    R_ClearExternalPtr(handle);
    // The symbol exists since registration: nothing is allocated here, in
    // a finalizer.
    R_SetExternalPtrProtected(handle, freed_mark());
}

SEXP age_c_identity_state(SEXP handle)
{
    eclear();
    const char *state = identity_get(handle)                     ? "live"
                        : !identity_address(handle) && TYPEOF(handle) == EXTPTRSXP &&
                                  R_ExternalPtrTag(handle) == identity_tag() &&
                                  R_ExternalPtrProtected(handle) != freed_mark()
                            ? "serialised"
                            : "freed";
    return result_ok(Rf_mkString(state));
}

SEXP identity_alloc()
{
    SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, identity_tag(), R_NilValue));
    host_finalizer(handle, identity_release);
    Rf_unprotect(1);
    return handle;
}

void identity_wrap(SEXP handle, idlist *list) { R_SetExternalPtrAddr(handle, list); }

/// Key generation ///

// A handle with one new identity of type (IDENTITY_*).
static SEXP keygen(int type)
{
    eclear();
    // Every R allocation comes first (the pair, then the handle), so nothing
    // below can be interrupted by an R error while it holds the secret.
    SEXP pair = Rf_protect(result_ok(identity_alloc()));
    SEXP handle = VECTOR_ELT(pair, 1);
    uint8_t secret[32];
    if (!randombuf(secret, sizeof secret)) {
        Rf_unprotect(1);
        return result_error("internal", "failed to generate private key");
    }
    // The stored secret is the random bytes as drawn: what a key file
    // stores (the X25519 key, unclamped, or the hybrid seed).
    const char *failure = nullptr;
    idlist *list = static_cast<idlist *>(sys_malloc(sizeof(idlist)));
    if (!list) {
        failure = "out of memory";
    } else {
        idlist_init(list);
        int added = idlist_push(list, type, secret);
        if (added == 1) {
            identity_wrap(handle, list);
        } else {
            failure = added == IDENTITY_NOMEMORY ? "out of memory" : "curve25519 low order point";
            idlist_free(list);
            sys_free(list);
        }
    }
    wipe(secret, sizeof secret);
    Rf_unprotect(1);
    return failure ? result_error("internal", failure) : pair;
}

SEXP age_c_keygen() { return keygen(IDENTITY_X25519); }

SEXP age_c_keygen_pq() { return keygen(IDENTITY_PQ); }

SEXP age_c_identity_free(SEXP handle)
{
    identity_release(handle);
    return R_NilValue;
}

/// Threads ///

// 0: the default. Set by age_c_threads on R's thread, read there.
static int threadcount = 0;

jobctl host_job()
{
    jobctl job = {threadcount > 0 ? threadcount : sys_cpus(), nullptr, nullptr};
    return job;
}

SEXP age_c_threads(SEXP threads)
{
    eclear();
    double n = TYPEOF(threads) == INTSXP || TYPEOF(threads) == REALSXP ? Rf_asReal(threads)
                                                                        : R_NaReal;
    threadcount = ISNAN(n) || n < 1 ? 0 : n >= CREW_MAX ? CREW_MAX : static_cast<int>(n);
    return result_ok(Rf_ScalarInteger(host_job().threads));
}

// Before the package's library may be unloaded: the worker threads that
// wait between calls run its code, so they are joined first, and R is left
// no finalizer of the library's to call later.
SEXP age_c_unload()
{
    crewshutdown();
    host_finalize_all();
    return R_NilValue;
}

/// Registration ///

#define ROUTINE(name, arity) {#name, reinterpret_cast<DL_FUNC>(&name), arity}

// The stored order and arities are part of the package's interface.
static const R_CallMethodDef routines[] = {
    ROUTINE(age_c_keygen, 0),
    ROUTINE(age_c_identity_parse, 2),
    ROUTINE(age_c_identity_pubkeys, 1),
    ROUTINE(age_c_identity_write, 4),
    ROUTINE(age_c_identity_free, 1),
    ROUTINE(age_c_encrypt, 3),
    ROUTINE(age_c_decrypt, 2),
    ROUTINE(age_c_encrypt_path, 5),
    ROUTINE(age_c_decrypt_path, 4),
    ROUTINE(age_c_encrypt_passphrase, 4),
    ROUTINE(age_c_decrypt_passphrase, 2),
    ROUTINE(age_c_encrypt_path_passphrase, 6),
    ROUTINE(age_c_decrypt_path_passphrase, 4),
    // Later routines only ever go after these.
    ROUTINE(age_c_write_raw, 3),
    ROUTINE(age_c_keygen_pq, 0),
    ROUTINE(age_c_identity_parse_passphrase, 3),
    ROUTINE(age_c_identity_write_passphrase, 6),
    ROUTINE(age_c_recipients_read, 1),
    ROUTINE(age_c_inspect, 1),
    ROUTINE(age_c_threads, 1),
    ROUTINE(age_c_save_rds, 6),
    ROUTINE(age_c_save_rds_passphrase, 7),
    ROUTINE(age_c_read_rds, 2),
    ROUTINE(age_c_read_rds_passphrase, 2),
    ROUTINE(age_c_progress, 1),
    ROUTINE(age_c_identity_merge, 1),
    ROUTINE(age_c_recipient_check, 1),
    ROUTINE(age_c_identity_state, 1),
    ROUTINE(age_c_identity_export, 1),
    ROUTINE(age_c_conn_read, 4),
    ROUTINE(age_c_conn_write, 7),
    ROUTINE(age_c_conn_finish, 2),
    ROUTINE(age_c_unload, 0),
    {nullptr, nullptr, 0},
};

void host_register(DllInfo *dll)
{
    freed_mark();
    R_registerRoutines(dll, nullptr, routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
