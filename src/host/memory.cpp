// In-memory encryption and decryption: the engine runs between a read
// stream over the R raw vector (read in place, never written) and a write
// stream over the result vector, made beforehand in its exact size.
//
// Every R call (argument access, the continuation token, the result) comes
// before the first stream is opened and before any secret is held; only
// the failure pair is made afterwards, once the streams are closed and the
// result's bytes wiped. The result's allocation runs under R_UnwindProtect,
// so that the recipient keys are freed if R unwinds out of it.
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

int workfactor_arg(SEXP x)
{
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
        return Rf_asInteger(x);
    default:
        return R_NaInt;
    }
}

int workfactor_valid(int workfactor)
{
    // One unsigned test covers both ends; NA is R's INT_MIN, refused first.
    return workfactor != R_NaInt && static_cast<uint32_t>(workfactor) - 2u <= 20u;
}

const char *parse_recipients(SEXP strings, recipientset *set, uint8_t **owned)
{
    R_xlen_t n = XLENGTH(strings);
    if (n == 0)
        return "no recipients supplied";
    // Materialised before the block exists (an ALTREP method may allocate
    // or raise), so an R error cannot leave the block behind.
    const SEXP *elements = STRING_PTR_RO(strings);
    // The type of each string is its length: first the counts, so that one
    // block holds both arrays.
    uint64_t nx = 0, npq = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP element = elements[i];
        int len = element == R_NaString ? 0 : LENGTH(element);
        if (len == X25519_RECIPIENT_LEN)
            nx++;
        else if (len == PQ_RECIPIENT_LEN)
            npq++;
        else
            return "invalid recipient string";
    }
    uint8_t *block = static_cast<uint8_t *>(
        sys_malloc(static_cast<size_t>(nx * 32 + npq * PQ_RECIPIENT_SIZE)));
    if (!block)
        return "out of memory";
    uint8_t *x = block, *pq = block + nx * 32;
    char text[PQ_RECIPIENT_LEN + 1];
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP element = elements[i];
        // The decoders lower the text in place; R's string is never given.
        memcpy(text, R_CHAR(element), static_cast<size_t>(LENGTH(element)) + 1);
        int ok = LENGTH(element) == X25519_RECIPIENT_LEN ? x25519pubkey(text, x)
                                                         : pqpubkey(text, pq);
        if (!ok) {
            sys_free(block);
            return "failed to parse recipient key";
        }
        if (LENGTH(element) == X25519_RECIPIENT_LEN)
            x += 32;
        else
            pq += PQ_RECIPIENT_SIZE;
    }
    // Refused once every string is known to be a key: the message is then
    // about the mix, not about a damaged string.
    if (const char *mix = recipientmix(nx, npq, 0)) {
        sys_free(block);
        return mix;
    }
    *set = {block, nx, block + nx * 32, npq};
    *owned = block;
    return nullptr;
}

#ifdef TARNWELL_TEST_HOOKS
// Called with the result vector's bytes after a failure has wiped them.
void (*result_wiped_observer)(const uint8_t *block, uint64_t size) = nullptr;
#endif

// The result's allocation, under R's unwind protection: list("", raw
// vector of the output's size). If R unwinds out of it, the cleanup frees
// the caller's heap block (the recipient keys), which holds no secret.
struct resultctx {
    uint64_t size;
    void *owned;
};

static SEXP mem_result(void *context)
{
    resultctx *ctx = static_cast<resultctx *>(context);
    return result_ok(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(ctx->size)));
}

static void mem_unwound(void *context, Rboolean jumping)
{
    if (jumping)
        sys_free(static_cast<resultctx *>(context)->owned);
}

// The plaintext size of the age file in bytes (see plainsize), read without
// any key; 0 when the file cannot decrypt or job stopped the count (armor
// is counted), or -1 when no memory stream is free.
static int64_t decrypted_size(const uint8_t *bytes, uint64_t length, const jobctl *job)
{
    int32_t fd = memopen_read(bytes, length);
    if (fd == -1)
        return -1;
    ibuf in;
    ibinit(&in, fd);
    in.capture = 0;
    in.job = job;
    int64_t size = plainsize(&in);
    ibfree(&in);
    memclose(fd);
    return size < 0 ? 0 : size;
}

// Steps shared by the four routines: the result vector, the streams, the
// engine. The output's size is known before any work (outsize; -1 when the
// memory streams ran out), so the result vector is made first, before any
// stream is open or secret held, and the engine writes straight into it:
// no other block of the output's size exists, and nothing is copied. A
// failure wipes what the engine wrote there (it wipes itself what it put
// beyond that); the rest was never touched, and is not touched now. owned is a heap block
// (the recipient keys) freed as soon as the engine has returned, or null.
// token is a protected continuation token. job was begun by the caller,
// which may have run it already (to count an armored input); mem_op ends
// it.
static SEXP mem_op(const uint8_t *bytes, uint64_t length, int64_t outsize, int armor,
                   int capture, engine_adapter adapter, void *context, void *owned,
                   const char *kind, SEXP token, hostjob *job)
{
    if (outsize < 0 || job->stopped) {
        sys_free(owned);
        if (job_end(job))
            return result_interrupt();
        return result_error("internal", "failed to allocate buffer");
    }
    resultctx result = {static_cast<uint64_t>(outsize), owned};
    SEXP pair = Rf_protect(R_UnwindProtect(mem_result, &result, mem_unwound, &result, token));
    uint8_t *block = RAW(VECTOR_ELT(pair, 1));
    // Fresh memory: first touches in 2 MiB pages rather than 4 KiB ones.
    sys_hugeadvise(block, result.size);
    // Memory-stream descriptors are negative; only -1 means failure.
    int32_t rfd = memopen_read(bytes, length);
    int32_t wfd = rfd == -1 ? -1 : memopen_into(block, result.size);
    if (wfd == -1) {
        memclose(rfd);
        sys_free(owned);
        Rf_unprotect(1);
        return result_error("internal", "failed to allocate buffer");
    }
    ibuf in;
    obuf out;
    ibinit(&in, rfd);
    in.job = &job->job;
    if (!capture) {
        // Plaintext: read byte for byte, never taken for armor.
        in.capture = 0;
        in.armor = ARMOR_PLAIN;
    }
    out.fd = wfd;
    out.fill = 0;
    out.armor = armor;
    const char *failure = adapter(&in, &out, context);
    sys_free(owned);
    uint64_t written = 0;
    memdata(wfd, &written);
    wipe(&out, sizeof out);
    ibfree(&in);
    memclose(rfd);
    memclose(wfd);
    // The size was known exactly; a success of another size would be a
    // fault here, never a result.
    const char *failkind = kind;
    if (job_end(job)) {
        failure = job_interrupted;
        failkind = "interrupt";
    } else if (!failure && written != result.size) {
        failure = "output size differs from the size computed";
        failkind = "internal";
    }
    if (failure) {
        // The engine leaves nothing beyond what it wrote; the rest of the
        // vector was never touched.
        char msg[512];
        snprintf(msg, sizeof msg, "%s", failure);
        wipe(block, written);
#ifdef TARNWELL_TEST_HOOKS
        if (result_wiped_observer)
            result_wiped_observer(block, result.size);
#endif
        Rf_unprotect(1);
        return result_error(failkind, msg);
    }
    Rf_unprotect(1);
    return pair;
}

// The data argument: a raw vector, read in place.
static int data_valid(SEXP data) { return TYPEOF(data) == RAWSXP; }

SEXP age_c_encrypt(SEXP data, SEXP recipients, SEXP armor)
{
    eclear();
    if (!data_valid(data))
        return result_error("encrypt", "data must be a raw vector");
    const uint8_t *bytes = RAW(data);
    uint64_t length = static_cast<uint64_t>(XLENGTH(data));
    if (TYPEOF(recipients) != STRSXP)
        return result_error("recipient", "recipients must be a character vector");
    if (const char *limit = recipientlimit(static_cast<uint64_t>(XLENGTH(recipients))))
        return result_error("encrypt", limit);
    int armored = Rf_asLogical(armor) == 1;
    SEXP token = Rf_protect(R_MakeUnwindCont());
    recipientset ctx;
    uint8_t *keys = nullptr;
    const char *failure = parse_recipients(recipients, &ctx, &keys);
    SEXP pair;
    if (failure) {
        pair = result_error("recipient", failure);
    } else {
        hostjob job;
        job_begin(&job, "Encrypting");
        pair = mem_op(bytes, length, encryptedsize(length, &ctx, 0, 0, armored), armored, 0,
                      path_encipher, &ctx, keys, "encrypt", token, &job);
    }
    Rf_unprotect(1);
    return pair;
}

SEXP age_c_decrypt(SEXP data, SEXP handle)
{
    eclear();
    if (!data_valid(data))
        return result_error("decrypt", "data must be a raw vector");
    const uint8_t *bytes = RAW(data);
    uint64_t length = static_cast<uint64_t>(XLENGTH(data));
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    SEXP token = Rf_protect(R_MakeUnwindCont());
    identityset ctx = idlist_identities(list);
    hostjob job;
    job_begin(&job, "Decrypting");
    SEXP pair = mem_op(bytes, length, decrypted_size(bytes, length, &job.job), 0, 1,
                       path_decipher, &ctx, nullptr, "decrypt", token, &job);
    Rf_unprotect(1);
    return pair;
}

SEXP age_c_encrypt_passphrase(SEXP data, SEXP passphrase, SEXP armor, SEXP workfactor)
{
    eclear();
    if (!data_valid(data))
        return result_error("encrypt", "data must be a raw vector");
    const uint8_t *bytes = RAW(data);
    uint64_t length = static_cast<uint64_t>(XLENGTH(data));
    int armored = Rf_asLogical(armor) == 1;
    int factor = workfactor_arg(workfactor);
    const char *text = arg_text(passphrase);
    if (!workfactor_valid(factor))
        return result_error("encrypt", "scrypt work factor out of range");
    // An NA passphrase would otherwise reach the engine as the text "NA".
    if (!text)
        return result_error("encrypt", "passphrase must be a non-NA string");
    SEXP token = Rf_protect(R_MakeUnwindCont());
    passctx ctx = {text, factor};
    hostjob job;
    job_begin(&job, "Encrypting");
    SEXP pair = mem_op(bytes, length, encryptedsize(length, nullptr, 1, factor, armored), armored,
                       0, path_encipher_passphrase, &ctx, nullptr, "encrypt", token, &job);
    Rf_unprotect(1);
    return pair;
}

SEXP age_c_decrypt_passphrase(SEXP data, SEXP passphrase)
{
    eclear();
    if (!data_valid(data))
        return result_error("decrypt", "data must be a raw vector");
    const uint8_t *bytes = RAW(data);
    uint64_t length = static_cast<uint64_t>(XLENGTH(data));
    const char *text = arg_text(passphrase);
    if (!text)
        return result_error("decrypt", "passphrase must be a non-NA string");
    SEXP token = Rf_protect(R_MakeUnwindCont());
    passctx ctx = {text, 0};
    hostjob job;
    job_begin(&job, "Decrypting");
    SEXP pair = mem_op(bytes, length, decrypted_size(bytes, length, &job.job), 0, 1,
                       path_decipher_passphrase, &ctx, nullptr, "decrypt", token, &job);
    Rf_unprotect(1);
    return pair;
}
