// Keccak-f[1600] and the sponge functions of FIPS 202: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256.
//
// Constant time: the permutation has no branch or table index that depends
// on the state; only the public lengths decide where bytes go.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "runtime/runtime.h"

/// Keccak-f[1600] ///

namespace {

inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> ((64 - n) & 63)); }

// The step constants, computed as FIPS 202 defines them (section 3.2).
struct keccakconsts {
    uint64_t rc[24];  // iota: round constants
    int rho[25];      // rho: rotation of lane x + 5y
    int pi[25];       // pi: lane x + 5y moves to lane y + 5((2x + 3y) mod 5)
};

constexpr keccakconsts makeconsts()
{
    keccakconsts k{};
    // rc(t): the bits of an LFSR over x^8 + x^6 + x^5 + x^4 + 1 (Algorithm 5);
    // bit j of round i's constant (bit position 2^j - 1) is rc(j + 7i).
    uint32_t r = 1;
    for (int t = 0; t < 7 * 24; t++) {
        int i = t / 7, j = t % 7;
        if (r & 1)
            k.rc[i] |= (uint64_t)1 << ((1 << j) - 1);
        r <<= 1;
        if (r & 0x100)
            r ^= 0x171;
    }
    // rho (Algorithm 2): lane (1, 0) turns by 1, and walking (x, y) ->
    // (y, 2x + 3y) the t-th lane turns by (t + 1)(t + 2) / 2.
    int x = 1, y = 0;
    for (int t = 0; t < 24; t++) {
        k.rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    // pi (Algorithm 3): A'[x, y] = A[x + 3y, x], so lane (x, y) of A lands
    // at (y, 2x + 3y) of A'.
    for (int lx = 0; lx < 5; lx++)
        for (int ly = 0; ly < 5; ly++)
            k.pi[lx + 5 * ly] = ly + 5 * ((2 * lx + 3 * ly) % 5);
    return k;
}

constexpr keccakconsts K = makeconsts();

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
            b[K.pi[i]] = rotl64(a[i] ^ d[i % 5], K.rho[i]);
#pragma GCC unroll 25
        for (int i = 0; i < 25; i++) {
            int x = i % 5, row = i - x;
            a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
        }
        a[0] ^= K.rc[round];
    }
}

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
