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

// Radix 2^32: r and s as four words, the accumulator h as four words and a
// small top word h[4]. h stays below 5 * 2^128 (< 2p) between blocks.
struct poly1305ctx {
    uint32_t r[4];
    uint32_t s[4];
    uint32_t h[5];
    uint8_t buf[16];
    size_t fill;
};

void polyinit(poly1305ctx *ctx, const uint8_t key[32])
{
    // Clamp (RFC 8439 2.5): r &= 0x0ffffffc0ffffffc0ffffffc0fffffff.
    ctx->r[0] = load32_le(key + 0) & 0x0fffffff;
    ctx->r[1] = load32_le(key + 4) & 0x0ffffffc;
    ctx->r[2] = load32_le(key + 8) & 0x0ffffffc;
    ctx->r[3] = load32_le(key + 12) & 0x0ffffffc;
    for (int i = 0; i < 4; i++)
        ctx->s[i] = load32_le(key + 16 + 4 * i);
    for (int i = 0; i < 5; i++)
        ctx->h[i] = 0;
    ctx->fill = 0;
}

// h = (h + block + hibit * 2^128) * r, partially reduced mod 2^130 - 5, for
// nblocks consecutive 16-byte blocks.
void polyblocks(poly1305ctx *ctx, const uint8_t *p, size_t nblocks, uint32_t hibit)
{
    const uint32_t r0 = ctx->r[0], r1 = ctx->r[1], r2 = ctx->r[2], r3 = ctx->r[3];
    // 2^128 = 5/4 mod p, and clamping makes r1..r3 multiples of 4, so the
    // products that land at 2^128 and above fold back exactly as 5*r/4.
    const uint32_t s1 = r1 + (r1 >> 2), s2 = r2 + (r2 >> 2), s3 = r3 + (r3 >> 2);
    uint32_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2], h3 = ctx->h[3],
             h4 = ctx->h[4];

    for (; nblocks > 0; nblocks--, p += 16) {
        uint64_t d0, d1, d2, d3;
        d0 = (uint64_t)h0 + load32_le(p);
        d1 = (uint64_t)h1 + load32_le(p + 4) + (d0 >> 32);
        d2 = (uint64_t)h2 + load32_le(p + 8) + (d1 >> 32);
        d3 = (uint64_t)h3 + load32_le(p + 12) + (d2 >> 32);
        h0 = (uint32_t)d0;
        h1 = (uint32_t)d1;
        h2 = (uint32_t)d2;
        h3 = (uint32_t)d3;
        h4 += (uint32_t)(d3 >> 32) + hibit;  // h4 <= 7

        // Each product < 2^60 and each sum of five < 2^63.
        d0 = (uint64_t)h0 * r0 + (uint64_t)h1 * s3 + (uint64_t)h2 * s2 +
             (uint64_t)h3 * s1;
        d1 = (uint64_t)h0 * r1 + (uint64_t)h1 * r0 + (uint64_t)h2 * s3 +
             (uint64_t)h3 * s2 + (uint64_t)h4 * s1;
        d2 = (uint64_t)h0 * r2 + (uint64_t)h1 * r1 + (uint64_t)h2 * r0 +
             (uint64_t)h3 * s3 + (uint64_t)h4 * s2;
        d3 = (uint64_t)h0 * r3 + (uint64_t)h1 * r2 + (uint64_t)h2 * r1 +
             (uint64_t)h3 * r0 + (uint64_t)h4 * s3;
        uint32_t t4 = h4 * r0;  // < 2^31

        // Carry into radix 2^32; the top word collects bits 128 and up.
        d1 += d0 >> 32;
        d2 += d1 >> 32;
        d3 += d2 >> 32;
        t4 += (uint32_t)(d3 >> 32);
        // Fold bits 130 and up back in as 5 * (t4 >> 2).
        uint64_t c = (uint64_t)(t4 >> 2) * 5;
        h4 = t4 & 3;
        c += (uint32_t)d0;
        h0 = (uint32_t)c;
        c = (c >> 32) + (uint32_t)d1;
        h1 = (uint32_t)c;
        c = (c >> 32) + (uint32_t)d2;
        h2 = (uint32_t)c;
        c = (c >> 32) + (uint32_t)d3;
        h3 = (uint32_t)c;
        h4 += (uint32_t)(c >> 32);  // h4 <= 4
    }
    ctx->h[0] = h0;
    ctx->h[1] = h1;
    ctx->h[2] = h2;
    ctx->h[3] = h3;
    ctx->h[4] = h4;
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
    uint32_t *h = ctx->h;

    // h < 2p here, so h mod p is h, or h - p when h + 5 reaches 2^130.
    // Adding 5 * ((h + 5) >> 130) and keeping 128 bits does exactly that.
    uint64_t c = (uint64_t)h[0] + 5;
    c = (c >> 32) + h[1];
    c = (c >> 32) + h[2];
    c = (c >> 32) + h[3];
    uint32_t q = (h[4] + (uint32_t)(c >> 32)) >> 2;

    c = (uint64_t)h[0] + 5 * q + ctx->s[0];
    store32_le(tag, (uint32_t)c);
    c = (c >> 32) + h[1] + ctx->s[1];
    store32_le(tag + 4, (uint32_t)c);
    c = (c >> 32) + h[2] + ctx->s[2];
    store32_le(tag + 8, (uint32_t)c);
    c = (c >> 32) + h[3] + ctx->s[3];
    store32_le(tag + 12, (uint32_t)c);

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
    // because each word is read before it is written.
    for (; nblocks > 0; nblocks--, out += 64, counter++) {
        state[12] = (uint32_t)counter;
        state[13] = (uint32_t)(counter >> 32);
        chacha20block(x, state);
        if (in != nullptr) {
            for (int i = 0; i < 16; i++)
                store32_le(out + 4 * i, load32_le(in + 4 * i) ^ x[i]);
            in += 64;
        } else {
            for (int i = 0; i < 16; i++)
                store32_le(out + 4 * i, x[i]);
        }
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
