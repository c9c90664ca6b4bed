// ChaCha20, Poly1305 and their AEAD combination with the tag appended
// (RFC 8439). Constant time: no branch or index depends on key, nonce,
// message or tag bytes.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "runtime/runtime.h"

namespace {

// Read-only zeros: the MAC padding and the input of bare keystream blocks.
const uint8_t zeros[64] = {0};

/// ChaCha20 ///

#define QROUND(a, b, c, d)          \
    a += b; d = rotl32(d ^ a, 16);  \
    c += d; b = rotl32(b ^ c, 12);  \
    a += b; d = rotl32(d ^ a, 8);   \
    c += d; b = rotl32(b ^ c, 7)

// x = the RFC 8439 block function of state: 20 rounds, then the input added.
void chacha20block(uint32_t x[16], const uint32_t state[16])
{
    for (int i = 0; i < 16; i++)
        x[i] = state[i];
    for (int i = 0; i < 10; i++) {
        QROUND(x[0], x[4], x[8], x[12]);
        QROUND(x[1], x[5], x[9], x[13]);
        QROUND(x[2], x[6], x[10], x[14]);
        QROUND(x[3], x[7], x[11], x[15]);
        QROUND(x[0], x[5], x[10], x[15]);
        QROUND(x[1], x[6], x[11], x[12]);
        QROUND(x[2], x[7], x[8], x[13]);
        QROUND(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++)
        x[i] += state[i];
}

#undef QROUND

/// Poly1305 ///

// Radix 2^44: r and the accumulator h in limbs of 44, 44 and 42 bits, so a
// block costs nine 64x64->128-bit products; s (the second key half) as two
// 64-bit words. Between blocks h0 and h2 stay within their widths and h1
// exceeds 2^44 by at most a few bits.
struct poly1305ctx {
    uint64_t r[3];
    uint64_t h[3];
    uint64_t s[2];
    uint8_t buf[16];
    size_t fill;
};

typedef unsigned __int128 u128;
const uint64_t MASK44 = 0xfffffffffff, MASK42 = 0x3ffffffffff;

void polyinit(poly1305ctx *ctx, const uint8_t key[32])
{
    // Clamp (RFC 8439 2.5): r &= 0x0ffffffc0ffffffc0ffffffc0fffffff,
    // applied limb by limb.
    uint64_t t0 = load64_le(key), t1 = load64_le(key + 8);
    ctx->r[0] = t0 & 0xffc0fffffff;
    ctx->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    ctx->r[2] = (t1 >> 24) & 0x00ffffffc0f;
    ctx->s[0] = load64_le(key + 16);
    ctx->s[1] = load64_le(key + 24);
    ctx->h[0] = ctx->h[1] = ctx->h[2] = 0;
    ctx->fill = 0;
}

// h = (h + block + hibit * 2^128) * r, partially reduced mod 2^130 - 5, for
// nblocks consecutive 16-byte blocks.
void polyblocks(poly1305ctx *ctx, const uint8_t *p, size_t nblocks, uint32_t hibit)
{
    const uint64_t r0 = ctx->r[0], r1 = ctx->r[1], r2 = ctx->r[2];
    // Limb products at 2^132 and up fold back as 5 * 2^2 = 20 times (2^130 =
    // 5 mod p); clamping keeps r1 and r2 small enough for the factor.
    const uint64_t s1 = r1 * 20, s2 = r2 * 20;
    const uint64_t top = (uint64_t)hibit << 40;
    uint64_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2];

    for (; nblocks > 0; nblocks--, p += 16) {
        uint64_t t0 = load64_le(p), t1 = load64_le(p + 8);
        h0 += t0 & MASK44;
        h1 += ((t0 >> 44) | (t1 << 20)) & MASK44;
        h2 += ((t1 >> 24) & MASK42) | top;

        // Limbs below 2^46 and r, s below 2^49: every sum stays below 2^97.
        u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
        u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
        u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;

        uint64_t c = (uint64_t)(d0 >> 44);
        h0 = (uint64_t)d0 & MASK44;
        d1 += c;
        c = (uint64_t)(d1 >> 44);
        h1 = (uint64_t)d1 & MASK44;
        d2 += c;
        c = (uint64_t)(d2 >> 42);
        h2 = (uint64_t)d2 & MASK42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= MASK44;
        h1 += c;
    }
    ctx->h[0] = h0;
    ctx->h[1] = h1;
    ctx->h[2] = h2;
}

void polyupdate(poly1305ctx *ctx, const uint8_t *p, size_t len)
{
    if (len == 0)
        return;  // p may be null then
    if (ctx->fill > 0) {
        size_t n = 16 - ctx->fill;
        if (len < n) {
            memcpy(ctx->buf + ctx->fill, p, len);
            ctx->fill += len;
            return;
        }
        memcpy(ctx->buf + ctx->fill, p, n);
        polyblocks(ctx, ctx->buf, 1, 1);
        ctx->fill = 0;
        p += n;
        len -= n;
    }
    polyblocks(ctx, p, len / 16, 1);
    p += len & ~(size_t)15;
    len %= 16;
    if (len > 0) {
        memcpy(ctx->buf, p, len);
        ctx->fill = len;
    }
}

// Writes the tag and wipes ctx.
void polyfinal(poly1305ctx *ctx, uint8_t tag[16])
{
    if (ctx->fill > 0) {
        // RFC 8439 2.5: a final partial block gets a 0x01 byte after it and
        // zeros up to 16, and no 2^128 bit.
        ctx->buf[ctx->fill] = 1;
        memset(ctx->buf + ctx->fill + 1, 0, 15 - ctx->fill);
        polyblocks(ctx, ctx->buf, 1, 0);
    }
    uint64_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2];

    // Carry fully, twice round: h < 2^130 with every limb within its width.
    uint64_t c;
    for (int round = 0; round < 2; round++) {
        c = h1 >> 44;
        h1 &= MASK44;
        h2 += c;
        c = h2 >> 42;
        h2 &= MASK42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= MASK44;
        h1 += c;
    }

    // g = h + 5 - 2^130 = h - p; keep it when it is not negative (h >= p),
    // chosen by mask rather than by a branch.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= MASK44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= MASK44;
    uint64_t g2 = h2 + c - ((uint64_t)1 << 42);
    uint64_t keep = (g2 >> 63) - 1;  // all ones when g2 did not borrow
    h0 = (h0 & ~keep) | (g0 & keep);
    h1 = (h1 & ~keep) | (g1 & keep);
    h2 = (h2 & ~keep) | (g2 & keep);

    // tag = (h + s) mod 2^128.
    uint64_t s0 = ctx->s[0], s1 = ctx->s[1];
    h0 += s0 & MASK44;
    c = h0 >> 44;
    h0 &= MASK44;
    h1 += (((s0 >> 44) | (s1 << 20)) & MASK44) + c;
    c = h1 >> 44;
    h1 &= MASK44;
    h2 += (s1 >> 24) + c;
    store64_le(tag, h0 | (h1 << 44));
    store64_le(tag + 8, (h1 >> 20) | (h2 << 24));

    wipe(ctx, sizeof *ctx);
}

// The MAC input of RFC 8439 2.8: ad, padding, ciphertext, padding, both
// lengths as little-endian 64-bit numbers.
void aeadtag(uint8_t tag[16], const uint8_t polykey[32], const uint8_t *ad, size_t adlen,
             const uint8_t *ct, size_t ctlen)
{
    poly1305ctx pc;
    uint8_t lengths[16];
    polyinit(&pc, polykey);
    polyupdate(&pc, ad, adlen);
    polyupdate(&pc, zeros, (16 - adlen % 16) % 16);
    polyupdate(&pc, ct, ctlen);
    polyupdate(&pc, zeros, (16 - ctlen % 16) % 16);
    store64_le(lengths, adlen);
    store64_le(lengths + 8, ctlen);
    polyupdate(&pc, lengths, 16);
    polyfinal(&pc, tag);
}

}  // namespace

// The state words of RFC 8439 2.3 for a key and nonce tail; words 12 and
// 13 (the block counter) are set per block.
static void chacha20state(uint32_t state[16], const uint8_t key[32], const uint8_t noncetail[8])
{
    state[0] = 0x61707865;  // "expand 32-byte k"
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
    for (int i = 0; i < 8; i++)
        state[4 + i] = load32_le(key + 4 * i);
    state[14] = load32_le(noncetail);
    state[15] = load32_le(noncetail + 4);
}

void chacha20blocks(uint8_t *out, const uint8_t *in, size_t nblocks, const uint8_t key[32],
                    const uint8_t noncetail[8], uint64_t counter)
{
    uint32_t state[16];
    uint32_t x[16];
    chacha20state(state, key, noncetail);
    // Blocks go straight from in to out, word by word; in == out is fine
    // because each word is read before it is written. The counter words
    // step on their own, apart from the loop count: word 13 holds nonce
    // bytes, which HPKE derives from a secret, and a loop test that the
    // compiler rewrote onto the 64-bit counter would compare secret-derived
    // bits (harmless, but opaque to the constant-time check).
    state[12] = (uint32_t)counter;
    state[13] = (uint32_t)(counter >> 32);
    for (; nblocks > 0; nblocks--, out += 64) {
        chacha20block(x, state);
        if (in != nullptr) {
            for (int i = 0; i < 16; i++)
                store32_le(out + 4 * i, load32_le(in + 4 * i) ^ x[i]);
            in += 64;
        } else {
            for (int i = 0; i < 16; i++)
                store32_le(out + 4 * i, x[i]);
        }
        state[12]++;
        state[13] += state[12] == 0;
    }
    wipe(x, sizeof x);
    wipe(state, sizeof state);
}

// The whole-block function for this CPU, chosen once.
static chacha20blocksfn fastblocks()
{
    static const chacha20blocksfn chosen = [] {
        chacha20blocksfn f = chacha20blocks_avx2();
        return f ? f : chacha20blocks;
    }();
    return chosen;
}

void chacha20xor(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                 const uint8_t noncetail[8], uint64_t counter)
{
    size_t nblocks = len / 64;
    if (nblocks > 0) {
        fastblocks()(out, in, nblocks, key, noncetail, counter);
        out += 64 * nblocks;
        if (in != nullptr)
            in += 64 * nblocks;
        counter += nblocks;
        len %= 64;
    }
    if (len > 0) {
        uint32_t state[16], x[16];
        uint8_t tmp[64];
        chacha20state(state, key, noncetail);
        state[12] = (uint32_t)counter;
        state[13] = (uint32_t)(counter >> 32);
        chacha20block(x, state);
        for (int i = 0; i < 16; i++)
            store32_le(tmp + 4 * i, x[i]);
        const uint8_t *src = in != nullptr ? in : zeros;
        for (size_t i = 0; i < len; i++)
            out[i] = src[i] ^ tmp[i];
        wipe(tmp, sizeof tmp);
        wipe(x, sizeof x);
        wipe(state, sizeof state);
    }
}

void poly1305(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32])
{
    poly1305ctx pc;
    polyinit(&pc, key);
    polyupdate(&pc, msg, len);
    polyfinal(&pc, tag);
}

int verify16(const uint8_t a[16], const uint8_t b[16])
{
    uint64_t d = (load64_le(a) ^ load64_le(b)) | (load64_le(a + 8) ^ load64_le(b + 8));
    // Fold to 32 bits so that d - 1 borrows into bit 63 exactly when d is 0.
    d = (d | (d >> 32)) & 0xffffffff;
    return (int)((d - 1) >> 63) - 1;
}

void chacha20poly1305init(chacha20poly1305ctx *ctx, const uint8_t key[32],
                          const uint8_t nonce[12])
{
    ctx->counter = (uint64_t)load32_le(nonce) << 32;
    memcpy(ctx->key, key, 32);
    memcpy(ctx->nonce, nonce + 4, 8);
}

void chacha20poly1305write(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                           size_t adlen, const uint8_t *in, size_t inlen)
{
    // Block 0 gives the one-time Poly1305 key (bytes 0..31) and the next
    // message key (bytes 32..63); the message uses blocks 1 and up.
    uint8_t block0[64];
    chacha20xor(block0, nullptr, 64, ctx->key, ctx->nonce, ctx->counter);
    chacha20xor(out, in, inlen, ctx->key, ctx->nonce, ctx->counter + 1);
    aeadtag(out + inlen, block0, ad, adlen, out, inlen);
    memcpy(ctx->key, block0 + 32, 32);
    wipe(block0, sizeof block0);
}

int chacha20poly1305read(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                         size_t adlen, const uint8_t *in, size_t inlen)
{
    if (inlen < 16)
        return 1;
    size_t ctlen = inlen - 16;
    uint8_t block0[64];
    uint8_t tag[16];
    chacha20xor(block0, nullptr, 64, ctx->key, ctx->nonce, ctx->counter);
    aeadtag(tag, block0, ad, adlen, in, ctlen);
    // Authenticate before anything reaches out. The branch reveals only
    // whether the tag matched, which the result tells anyway.
    int ok = verify16(tag, in + ctlen);
    if (ok == 0) {
        chacha20xor(out, in, ctlen, ctx->key, ctx->nonce, ctx->counter + 1);
        memcpy(ctx->key, block0 + 32, 32);
    }
    wipe(block0, sizeof block0);
    wipe(tag, sizeof tag);
    return ok;
}
