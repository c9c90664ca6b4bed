// Keccak-f[1600] and the sponge functions of FIPS 202: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256.
//
// Constant time: the permutation has no branch or table index that depends
// on the state; only the public lengths decide where bytes go.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "crypto/loadstore.h"
#include "crypto/variants.h"
#include "runtime/runtime.h"

/// Keccak-f[1600] ///

namespace {

// The 24 rounds of theta, rho, pi, chi and iota on the 25 lanes. The loops
// over lanes have fixed trip counts and constant tables, so the compiler
// unrolls them into straight-line code with immediate rotations.
void keccakf1600(uint64_t a[25])
{
    uint64_t b[25], c[5], d[5];
    for (int round = 0; round < 24; round++) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
        for (int i = 0; i < 25; i++)
            b[KECCAK.pi[i]] = rotl64(a[i] ^ d[i % 5], KECCAK.rho[i]);
#pragma GCC unroll 25
        for (int i = 0; i < 25; i++) {
            int x = i % 5, row = i - x;
            a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
        }
        a[0] ^= KECCAK.rc[round];
    }
}

}  // namespace

void keccakf1600x4(uint64_t s[100])
{
    uint64_t a[25];
    for (int j = 0; j < 4; j++) {
        for (int i = 0; i < 25; i++)
            a[i] = s[4 * i + j];
        keccakf1600(a);
        for (int i = 0; i < 25; i++)
            s[4 * i + j] = a[i];
    }
    wipe(a, sizeof a);
}

namespace {

// XORs len bytes into the state starting at byte offset pos (lane bytes
// are little-endian).
void xorbytes(uint64_t s[25], size_t pos, const uint8_t *p, size_t len)
{
    for (; len > 0 && pos % 8 != 0; len--, pos++, p++)
        s[pos / 8] ^= (uint64_t)*p << (8 * (pos % 8));
    for (; len >= 8; len -= 8, pos += 8, p += 8)
        s[pos / 8] ^= load64_le(p);
    for (; len > 0; len--, pos++, p++)
        s[pos / 8] ^= (uint64_t)*p << (8 * (pos % 8));
}

void getbytes(const uint64_t s[25], size_t pos, uint8_t *p, size_t len)
{
    for (; len > 0 && pos % 8 != 0; len--, pos++, p++)
        *p = (uint8_t)(s[pos / 8] >> (8 * (pos % 8)));
    for (; len >= 8; len -= 8, pos += 8, p += 8)
        store64_le(p, s[pos / 8]);
    for (; len > 0; len--, pos++, p++)
        *p = (uint8_t)(s[pos / 8] >> (8 * (pos % 8)));
}

void spongeinit(keccakctx *ctx, uint32_t rate, uint8_t domain)
{
    memset(ctx->s, 0, sizeof ctx->s);
    ctx->rate = rate;
    ctx->pos = 0;
    ctx->domain = domain;
}

}  // namespace

/// Sponge ///

// Capacities: twice the security level; the rate is what remains of 200.
void sha3_256init(keccakctx *ctx) { spongeinit(ctx, 136, 0x06); }
void sha3_512init(keccakctx *ctx) { spongeinit(ctx, 72, 0x06); }
void shake128init(keccakctx *ctx) { spongeinit(ctx, 168, 0x1f); }
void shake256init(keccakctx *ctx) { spongeinit(ctx, 136, 0x1f); }

void keccakabsorb(keccakctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        size_t n = ctx->rate - ctx->pos;
        if (n > len)
            n = len;
        xorbytes(ctx->s, ctx->pos, p, n);
        ctx->pos += (uint32_t)n;
        p += n;
        len -= n;
        if (ctx->pos == ctx->rate) {
            keccakf1600(ctx->s);
            ctx->pos = 0;
        }
    }
}

void keccakfinal(keccakctx *ctx)
{
    // The domain byte holds the suffix bits (01 for SHA-3, 1111 for SHAKE)
    // and the first bit of pad10*1; the last bit of the block ends the pad.
    // With one byte of room left both land in the same byte.
    ctx->s[ctx->pos / 8] ^= (uint64_t)ctx->domain << (8 * (ctx->pos % 8));
    ctx->s[(ctx->rate - 1) / 8] ^= (uint64_t)0x80 << (8 * ((ctx->rate - 1) % 8));
    keccakf1600(ctx->s);
    ctx->pos = 0;
}

void keccaksqueeze(keccakctx *ctx, uint8_t *out, size_t len)
{
    while (len > 0) {
        if (ctx->pos == ctx->rate) {
            keccakf1600(ctx->s);
            ctx->pos = 0;
        }
        size_t n = ctx->rate - ctx->pos;
        if (n > len)
            n = len;
        getbytes(ctx->s, ctx->pos, out, n);
        ctx->pos += (uint32_t)n;
        out += n;
        len -= n;
    }
}

/// One-shot functions ///

static void oneshot(keccakctx *ctx, uint8_t *out, size_t outlen, const void *data, size_t len)
{
    keccakabsorb(ctx, data, len);
    keccakfinal(ctx);
    keccaksqueeze(ctx, out, outlen);
    wipe(ctx, sizeof *ctx);
}

void sha3_256(uint8_t out[32], const void *data, size_t len)
{
    keccakctx ctx;
    sha3_256init(&ctx);
    oneshot(&ctx, out, 32, data, len);
}

void sha3_512(uint8_t out[64], const void *data, size_t len)
{
    keccakctx ctx;
    sha3_512init(&ctx);
    oneshot(&ctx, out, 64, data, len);
}

void shake256(uint8_t *out, size_t outlen, const void *data, size_t len)
{
    keccakctx ctx;
    shake256init(&ctx);
    oneshot(&ctx, out, outlen, data, len);
}
