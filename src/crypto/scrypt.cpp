// scrypt (RFC 7914) over PBKDF2-HMAC-SHA-256 with one iteration and the
// Salsa20/8 core. The table lookups in ROMix are indexed by secret data;
// that is inherent to scrypt's memory-hard design.
#include <cerrno>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "runtime/runtime.h"

namespace {

#define QR(a, b, c, d)      \
    b ^= rotl32(a + d, 7);  \
    c ^= rotl32(b + a, 9);  \
    d ^= rotl32(c + b, 13); \
    a ^= rotl32(d + c, 18)

// b = Salsa20/8(b): four double rounds, then the input added word by word.
inline void salsa208(uint32_t b[16])
{
    uint32_t x0 = b[0], x1 = b[1], x2 = b[2], x3 = b[3], x4 = b[4], x5 = b[5], x6 = b[6],
             x7 = b[7], x8 = b[8], x9 = b[9], x10 = b[10], x11 = b[11], x12 = b[12],
             x13 = b[13], x14 = b[14], x15 = b[15];
    for (int i = 0; i < 4; i++) {
        // Columns.
        QR(x0, x4, x8, x12);
        QR(x5, x9, x13, x1);
        QR(x10, x14, x2, x6);
        QR(x15, x3, x7, x11);
        // Rows.
        QR(x0, x1, x2, x3);
        QR(x5, x6, x7, x4);
        QR(x10, x11, x8, x9);
        QR(x15, x12, x13, x14);
    }
    b[0] += x0;
    b[1] += x1;
    b[2] += x2;
    b[3] += x3;
    b[4] += x4;
    b[5] += x5;
    b[6] += x6;
    b[7] += x7;
    b[8] += x8;
    b[9] += x9;
    b[10] += x10;
    b[11] += x11;
    b[12] += x12;
    b[13] += x13;
    b[14] += x14;
    b[15] += x15;
}

#undef QR

// out = BlockMix(in XOR w) (RFC 7914 4), for 2r sub-blocks of 16 words.
// The XOR with the table entry w is done on the fly, so neither operand
// changes and X XOR V_k is never stored. out must differ from in and w.
template <bool withw>
void blockmix(uint32_t *out, const uint32_t *in, const uint32_t *w, uint32_t r)
{
    uint32_t x[16];
    size_t last = (size_t)(2 * r - 1) * 16;
    for (int k = 0; k < 16; k++)
        x[k] = withw ? in[last + k] ^ w[last + k] : in[last + k];
    for (uint32_t i = 0; i < 2 * r; i++) {
        const uint32_t *a = in + (size_t)i * 16;
        if (withw) {
            const uint32_t *b = w + (size_t)i * 16;
            for (int k = 0; k < 16; k++)
                x[k] ^= a[k] ^ b[k];
        } else {
            for (int k = 0; k < 16; k++)
                x[k] ^= a[k];
        }
        salsa208(x);
        // Even results fill the first half of out in order, odd the second.
        memcpy(out + ((size_t)(i >> 1) + (i & 1) * (size_t)r) * 16, x, 64);
    }
    // The working block is a function of the passphrase like the table.
    wipe(x, sizeof x);
}

// Integerify(b) mod N: the first word of the last sub-block.
inline size_t integerify(const uint32_t *b, uint32_t r, uint32_t N)
{
    return b[(size_t)(2 * r - 1) * 16] & (N - 1);
}

// Block mixes between runs of the caller's hook: about a millisecond of
// work with r = 8.
const uint32_t POLL_MIXES = 1024;

// The hook of a derivation and its count of block mixes: total is 2N per
// block of p, base the mixes of the blocks before the current one. entries
// counts the table entries written so far, so that a stopped derivation
// wipes only those: the rest of the table was never touched, and wiping
// it would first fault it in (seconds at the largest work factors).
struct mixpoll {
    const jobctl *job;
    uint64_t base, total;
    uint64_t entries;
};

// ROMix (RFC 7914 5) of the block x in place, with t as the scratch block:
// X and T alternate between the two so that no block is ever copied back.
// Runs the hook every POLL_MIXES block mixes. Returns 0, or -1 when the
// hook stopped the work (x and the table then hold partial state).
int romix(uint32_t *x, uint32_t *t, uint32_t *v, uint32_t N, uint32_t r, mixpoll *mp)
{
    size_t words = (size_t)32 * r;
    memcpy(v, x, words * 4);
    uint32_t *vj = v;
    for (uint32_t j = 1; j < N; j++, vj += words) {
        blockmix<false>(vj + words, vj, nullptr, r);
        if (j % POLL_MIXES == 0 && jobpoll(mp->job, JOB_SCRYPT, mp->base + j, mp->total)) {
            if (mp->entries < (uint64_t)j + 1)
                mp->entries = (uint64_t)j + 1;
            return -1;
        }
    }
    mp->entries = N;
    blockmix<false>(x, vj, nullptr, r);
    for (uint32_t i = 1; i <= N / 2; i++) {
        blockmix<true>(t, x, v + integerify(x, r, N) * words, r);
        blockmix<true>(x, t, v + integerify(t, r, N) * words, r);
        if (i % (POLL_MIXES / 2) == 0 &&
            jobpoll(mp->job, JOB_SCRYPT, mp->base + N + 2 * (uint64_t)i, mp->total))
            return -1;
    }
    return 0;
}

// Rounds an allocation 63 bytes longer than needed up to 64 bytes.
inline uint32_t *align64(void *p)
{
    return reinterpret_cast<uint32_t *>(((uintptr_t)p + 63) & ~(uintptr_t)63);
}

}  // namespace

// PBKDF2-HMAC-SHA-256 with one iteration (RFC 8018 5.2): block n is
// HMAC(pass, salt || n) with n big-endian from 1. The passphrase keys the
// HMAC once; the keyed and salted states are copied for every block.
void pbkdf2sha256(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                  uint8_t *out, size_t outlen)
{
    hmacsha256ctx keyed, salted, ctx;
    uint8_t block[32];
    uint8_t num[4];
    hmacsha256init(&keyed, pass, passlen);
    salted = keyed;
    hmacsha256update(&salted, salt, saltlen);
    // Driven by the bytes still wanted rather than a precomputed block
    // count, so no output length is ever cut short.
    for (uint32_t n = 1; outlen > 0; n++) {
        ctx = salted;
        store32_be(num, n);
        hmacsha256update(&ctx, num, 4);
        hmacsha256final(&ctx, block);
        size_t take = outlen < 32 ? outlen : 32;
        memcpy(out, block, take);
        out += take;
        outlen -= take;
    }
    wipe(&keyed, sizeof keyed);
    wipe(&salted, sizeof salted);
    wipe(&ctx, sizeof ctx);
    wipe(block, sizeof block);
}

const char *scrypt(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                   uint32_t N, uint32_t r, uint32_t p, uint8_t *out, size_t outlen,
                   const jobctl *job)
{
    uint32_t blocklen = 128 * r;
    uint64_t vlen = (uint64_t)N * blocklen;
    uint32_t buflen = blocklen * (p + 1);

    // The table is the one large block: a fresh mapping backed by huge pages
    // where possible (page-aligned, so 64-byte aligned too).
    uint32_t *v = static_cast<uint32_t *>(sys_bigalloc((size_t)vlen));
    if (v == nullptr)
        return eget();
    void *braw = sys_malloc((size_t)buflen + 63);
    if (braw == nullptr) {
        int saved = errno;  // the heap's reason, kept across the release
        sys_bigfree(v, (size_t)vlen);
        errno = saved;
        return eget();
    }
    uint32_t *buf = align64(braw);  // scratch block T, then B_0 .. B_(p-1)
    uint8_t *bbytes = reinterpret_cast<uint8_t *>(buf) + blocklen;
    size_t bwords = (size_t)(buflen - blocklen) / 4;

    pbkdf2sha256(pass, passlen, salt, saltlen, bbytes, buflen - blocklen);
    // Words in host order for the mixing, back to little-endian bytes after.
    for (size_t i = 0; i < bwords; i++) {
        uint32_t w = load32_le(bbytes + 4 * i);
        memcpy(bbytes + 4 * i, &w, 4);
    }
    mixpoll mp = {job, 0, 2 * (uint64_t)N * p, 0};
    int stopped = 0;
    for (uint32_t i = 0; i < p && !stopped; i++, mp.base += 2 * (uint64_t)N)
        stopped = romix(buf + (size_t)32 * r * (i + 1), buf, v, N, r, &mp) < 0;
    if (!stopped) {
        for (size_t i = 0; i < bwords; i++) {
            uint32_t w;
            memcpy(&w, bbytes + 4 * i, 4);
            store32_le(bbytes + 4 * i, w);
        }
        pbkdf2sha256(pass, passlen, bbytes, buflen - blocklen, out, outlen);
    }

    // Every table entry is a cheap function of the passphrase (V_0 is the
    // first PBKDF2 output), so V is wiped too, not only the block buffer.
    wipe(buf, buflen);
    wipe(v, (size_t)(mp.entries * blocklen));
    sys_free(braw);
    sys_bigfree(v, (size_t)vlen);
    return stopped ? job_interrupted : nullptr;
}
