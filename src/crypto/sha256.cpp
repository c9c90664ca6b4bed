// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869).
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "runtime/runtime.h"

/// SHA-256 ///

namespace {

const uint32_t sha256k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

inline uint32_t bsig0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t bsig1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t ssig0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t ssig1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// One round; the caller rotates the roles of a..h instead of moving values.
#define ROUND(a, b, c, d, e, f, g, h, i)                                       \
    do {                                                                       \
        uint32_t t1 = h + bsig1(e) + ((e & f) ^ (~e & g)) + sha256k[i] + w[(i) & 15]; \
        uint32_t t2 = bsig0(a) + ((a & b) ^ (a & c) ^ (b & c));                \
        d += t1;                                                               \
        h = t1 + t2;                                                           \
    } while (0)

// Next schedule word, kept in a 16-word window: W[i] for i >= 16.
#define SCHED(i)                                                                     \
    (w[(i) & 15] += ssig1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + ssig0(w[((i) - 15) & 15]))

#define EIGHT(i)                             \
    ROUND(a, b, c, d, e, f, g, h, (i) + 0);  \
    ROUND(h, a, b, c, d, e, f, g, (i) + 1);  \
    ROUND(g, h, a, b, c, d, e, f, (i) + 2);  \
    ROUND(f, g, h, a, b, c, d, e, (i) + 3);  \
    ROUND(e, f, g, h, a, b, c, d, (i) + 4);  \
    ROUND(d, e, f, g, h, a, b, c, (i) + 5);  \
    ROUND(c, d, e, f, g, h, a, b, (i) + 6);  \
    ROUND(b, c, d, e, f, g, h, a, (i) + 7)

// Compresses nblocks consecutive 64-byte blocks into the chaining value.
void compress(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    // Sixteen-word ring of schedule words: slot i & 15 holds W[i] for the round that reads it, and
    // SCHED overwrites it in place.
    uint32_t w[16];
    for (; nblocks > 0; nblocks--, p += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = load32_be(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Rounds 0 to 15 use the message words loaded above directly; no schedule step is needed
        // yet.
        EIGHT(0);
        EIGHT(8);
        // Runs i = 16, 32, 48, each computing 16 schedule words and then 16 rounds. SCHED(16)
        // turns w[0] = W[0] into W[16] using w[14], w[9] and w[1]; the later slots it reads
        // already hold this batch's newer words where FIPS 180-4 needs them.
        for (int i = 16; i < 64; i += 16) {
            for (int j = i; j < i + 16; j++)
                SCHED(j);
            EIGHT(i);
            EIGHT(i + 8);
        }
        // The block's result is added to the incoming chaining value, so the compression cannot be
        // run backwards.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // Runs once after all blocks; when nblocks is 0 it only clears the untouched array.
    wipe(w, sizeof w);
}

#undef EIGHT
#undef SCHED
#undef ROUND

}  // namespace

void sha256init(sha256ctx *ctx)
{
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // count is in bytes until sha256final turns it into bits.
    ctx->count = 0;
    memcpy(ctx->h, iv, sizeof iv);
}

void sha256update(sha256ctx *ctx, const void *data, uint32_t len)
{
    if (len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Bytes already buffered from earlier calls. For example, with count = 70, fill is 6 and room
    // is 58: a len of 10 is only buffered, while a len of 100 completes the buffer, then leaves 42
    // bytes as the new tail.
    size_t fill = (size_t)(ctx->count % 64);
    ctx->count += len;
    if (fill > 0) {
        size_t room = 64 - fill;
        if (len < room) {
            memcpy(ctx->buf + fill, p, len);
            return;
        }
        memcpy(ctx->buf + fill, p, room);
        compress(ctx->h, ctx->buf, 1);
        p += room;
        len -= (uint32_t)room;
    }
    // Whole blocks straight from the caller's buffer; only a tail is copied.
    compress(ctx->h, p, len / 64);
    // Skips the whole blocks just compressed; len & ~63 is their byte count.
    p += len & ~63u;
    memcpy(ctx->buf, p, len % 64);
}

void sha256final(sha256ctx *ctx, uint8_t out[32])
{
    size_t fill = (size_t)(ctx->count % 64);
    // Padding starts with one 1-bit. fill is then 1 to 64.
    ctx->buf[fill++] = 0x80;
    // The 8-byte length must fit at 56..63. A tail of 55 bytes becomes fill 56 and fits in this
    // block; a tail of 56 becomes 57 and forces a second, all-zero block.
    if (fill > 56) {
        memset(ctx->buf + fill, 0, 64 - fill);
        compress(ctx->h, ctx->buf, 1);
        fill = 0;
    }
    memset(ctx->buf + fill, 0, 56 - fill);
    // Leaves ctx->count in bits, so ctx must be reinitialised before further use.
    ctx->count *= 8;  // the length block holds bits
    store64_be(ctx->buf + 56, ctx->count);
    compress(ctx->h, ctx->buf, 1);
    for (int i = 0; i < 8; i++)
        store32_be(out + 4 * i, ctx->h[i]);
}

/// HMAC-SHA-256 ///

// Absorbs a size_t-long input through the 32-bit update.
static void sha256updatelong(sha256ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // Chunks of at most 2^31 bytes. For example, 5,000,000,000 bytes go in as 2^31, 2^31 and
        // 705,032,704.
        uint32_t n = len > 0x80000000u ? 0x80000000u : (uint32_t)len;
        sha256update(ctx, p, n);
        p += n;
        len -= n;
    }
}

void hmacsha256init(hmacsha256ctx *ctx, const void *key, size_t keylen)
{
    uint8_t hashed[32];
    uint8_t block[64];
    const uint8_t *k = static_cast<const uint8_t *>(key);

    // inner is first used to hash an overlong key, then reset for the padded block.
    sha256init(&ctx->inner);
    if (keylen > 64) {
        // RFC 2104: a key longer than the block is replaced by its hash.
        sha256updatelong(&ctx->inner, key, keylen);
        sha256final(&ctx->inner, hashed);
        sha256init(&ctx->inner);
        k = hashed;
        // Key bytes past keylen keep the bare 0x36 pad, so a short key is in effect zero-extended
        // to 64 bytes.
        keylen = 32;
    }
    sha256init(&ctx->outer);

    memset(block, 0x36, 64);
    for (size_t i = 0; i < keylen; i++)
        block[i] ^= k[i];
    // Absorbs exactly one 64-byte block, so later message bytes start on a block boundary.
    sha256update(&ctx->inner, block, 64);
    // 0x36 ^ 0x5c turns the inner pad into the outer one.
    for (int i = 0; i < 64; i++)
        block[i] ^= 0x36 ^ 0x5c;
    sha256update(&ctx->outer, block, 64);

    wipe(block, sizeof block);
    wipe(hashed, sizeof hashed);
}

void hmacsha256update(hmacsha256ctx *ctx, const void *data, uint32_t len)
{
    sha256update(&ctx->inner, data, len);
}

void hmacsha256final(hmacsha256ctx *ctx, uint8_t out[32])
{
    uint8_t digest[32];
    // The outer hash covers the 32-byte inner digest after the opad block.
    sha256final(&ctx->inner, digest);
    sha256update(&ctx->outer, digest, 32);
    sha256final(&ctx->outer, out);
    wipe(digest, sizeof digest);
}

void hmacsha256(const void *key, size_t keylen, const void *msg, uint32_t msglen,
                uint8_t out[32])
{
    hmacsha256ctx ctx;
    hmacsha256init(&ctx, key, keylen);
    hmacsha256update(&ctx, msg, msglen);
    hmacsha256final(&ctx, out);
    // ctx holds both keyed states, so it is cleared before returning.
    wipe(&ctx, sizeof ctx);
}

/// HKDF-SHA-256 ///

void hkdfsha256extract(uint8_t prk[32], const void *salt, size_t saltlen, const void *ikm,
                       uint32_t ikmlen)
{
    // An empty salt keys HMAC with nothing, which pads to the same block as
    // RFC 5869's default of 32 zero bytes.
    hmacsha256(salt, saltlen, ikm, ikmlen, prk);
}

void hkdfsha256expand(uint8_t *out, size_t outlen, const uint8_t prk[32], const void *info,
                      uint32_t infolen)
{
    // T(i) = HMAC(PRK, T(i - 1) || info || i), T(0) empty. The keyed state
    // is made once and copied for each block.
    hmacsha256ctx keyed, ctx;
    uint8_t t[32];
    hmacsha256init(&keyed, prk, 32);
    for (uint8_t i = 1; outlen > 0; i++) {
        // Copying the keyed state saves rehashing the two pad blocks for every output block.
        ctx = keyed;
        // Skipped on the first block because T(0) is empty.
        if (i > 1)
            hmacsha256update(&ctx, t, 32);
        hmacsha256update(&ctx, info, infolen);
        hmacsha256update(&ctx, &i, 1);
        hmacsha256final(&ctx, t);
        // The last block may be cut short. For example, outlen 40 takes all of T(1) and the first
        // 8 bytes of T(2).
        size_t n = outlen < 32 ? outlen : 32;
        memcpy(out, t, n);
        out += n;
        outlen -= n;
    }
    wipe(&keyed, sizeof keyed);
    wipe(&ctx, sizeof ctx);
    wipe(t, sizeof t);
}

void hkdfsha256(const void *ikm, uint32_t ikmlen, const void *salt, uint32_t saltlen,
                const void *info, uint32_t infolen, uint8_t out[32])
{
    // prk is cleared after use because it keys every expanded block.
    uint8_t prk[32];
    hkdfsha256extract(prk, salt, saltlen, ikm, ikmlen);
    // Always yields exactly 32 bytes.
    hkdfsha256expand(out, 32, prk, info, infolen);
    wipe(prk, sizeof prk);
}
