// In-memory encryption and decryption: the engine runs between a read
// stream over the R raw vector (read in place, never written) and a growing
// write stream, whose bytes are copied once into the result vector.
//
// R may unwind out of the one allocation made while streams are open (the
// result vector); that step runs under R_UnwindProtect, whose cleanup
// closes the streams and wipes the buffers in either case. Every other R
// call (argument access, the continuation token) comes before the first
// stream is opened.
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

SEXP mem_result(void *context)
{
    memctx *ctx = static_cast<memctx *>(context);
    uint64_t length = 0;
    const uint8_t *bytes = memdata(ctx->wfd, &length);
    SEXP vector = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(length)));
    if (length != 0)
        memcpy(RAW(vector), bytes, length);
    SEXP pair = result_ok(vector);
    Rf_unprotect(1);
    return pair;
}

void mem_cleanup(void *context, Rboolean jumping)
{
    (void)jumping;  // the same work whether or not R is unwinding
    memctx *ctx = static_cast<memctx *>(context);
    wipe(ctx->out, sizeof *ctx->out);
    ibfree(ctx->in);
    memclose(ctx->rfd);
    memclose(ctx->wfd);
}

// The output size of a decryption is at most the input's, or three
// quarters of it for armored input.
static uint64_t decrypted_size_bound(const uint8_t *bytes, uint64_t length)
{
    if (length >= 35 && memcmp(bytes, armorfirst, 35) == 0)
        return length / 4 * 3;
    return length;
}

// Steps 4 to 8 shared by the four routines: streams, engine, result.
// owned is a heap block (the recipient keys) freed as soon as the engine
// has returned, or null. outsize is the expected output size: the write
// stream's first block is made that large, so that the output is written
// once instead of moved through a chain of doubling blocks. token is a
// protected continuation token.
static SEXP mem_op(const uint8_t *bytes, uint64_t length, uint64_t outsize, int armor,
                   int capture, engine_adapter adapter, void *context, void *owned,
                   const char *kind, SEXP token)
{
    // Memory-stream descriptors are negative; only -1 means failure.
    int32_t rfd = memopen_read(bytes, length);
    int32_t wfd = rfd == -1 ? -1 : memopen_write();
    if (wfd == -1) {
        memclose(rfd);
        sys_free(owned);
        return result_error("internal", "failed to allocate buffer");
    }
    memhint(wfd, outsize);
    ibuf in;
    obuf out;
    ibinit(&in, rfd);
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
    memctx ctx = {rfd, wfd, &in, &out};
    if (failure) {
        char msg[512];
        snprintf(msg, sizeof msg, "%s", failure);
        mem_cleanup(&ctx, FALSE);
        return result_error(kind, msg);
    }
    return R_UnwindProtect(mem_result, &ctx, mem_cleanup, &ctx, token);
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
        pair = mem_op(bytes, length, encryptedsize(length, &ctx, 0, 0, armored), armored, 0,
                      path_encipher, &ctx, keys, "encrypt", token);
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
    SEXP pair = mem_op(bytes, length, decrypted_size_bound(bytes, length), 0, 1, path_decipher,
                       &ctx, nullptr, "decrypt", token);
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
    SEXP pair = mem_op(bytes, length, encryptedsize(length, nullptr, 1, factor, armored), armored,
                       0, path_encipher_passphrase, &ctx, nullptr, "encrypt", token);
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
    SEXP pair = mem_op(bytes, length, decrypted_size_bound(bytes, length), 0, 1,
                       path_decipher_passphrase, &ctx, nullptr, "decrypt", token);
    Rf_unprotect(1);
    return pair;
}
