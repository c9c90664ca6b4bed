// ChaCha20, Poly1305 and their AEAD combination with the tag appended
// (RFC 8439). Constant time: no branch or index depends on key, nonce,
// message or tag bytes.
#include <cstring>

#include "crypto/chacha20core.h"
#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "crypto/poly1305mul.h"
#include "crypto/variants.h"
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
#define Q(a, b, c, d) QROUND(x[a], x[b], x[c], x[d])
    CHACHA20_ROUNDS(Q)
#undef Q
    for (int i = 0; i < 16; i++)
        x[i] += state[i];
}

#undef QROUND

/// Poly1305 ///

using poly44::MASK42;
using poly44::MASK44;

// r and the accumulator h in radix 2^44 (see poly1305mul.h); s (the second
// key half) as two 64-bit words; whole blocks go through the block function
// of the chosen variant.
struct poly1305ctx {
    uint64_t r[3];
    uint64_t h[3];
    uint64_t s[2];
    uint8_t buf[16];
    size_t fill;
    poly1305blocksfn blocks;
};

void polyinit(poly1305ctx *ctx, const uint8_t key[32], poly1305blocksfn blocks)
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
    ctx->blocks = blocks;
}

// h = (h + block + hibit * 2^128) * r, partially reduced mod 2^130 - 5, for
// nblocks consecutive 16-byte blocks.
void polyblocks(uint64_t h[3], const uint64_t r[3], const uint8_t *p, size_t nblocks,
                uint32_t hibit)
{
    const uint64_t r0 = r[0], r1 = r[1], r2 = r[2];
    const uint64_t s1 = r1 * 20, s2 = r2 * 20;
    const uint64_t top = (uint64_t)hibit << 40;
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2];

    for (; nblocks > 0; nblocks--, p += 16) {
        uint64_t t0 = load64_le(p), t1 = load64_le(p + 8);
        h0 += t0 & MASK44;
        h1 += ((t0 >> 44) | (t1 << 20)) & MASK44;
        h2 += ((t1 >> 24) & MASK42) | top;
        poly44::mul(h0, h1, h2, r0, r1, r2, s1, s2);
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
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
        polyblocks(ctx->h, ctx->r, ctx->buf, 1, 1);
        ctx->fill = 0;
        p += n;
        len -= n;
    }
    if (len >= 16)
        ctx->blocks(ctx->h, ctx->r, p, len / 16);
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
        polyblocks(ctx->h, ctx->r, ctx->buf, 1, 0);
    }
    // h < 2^130 with every limb within its width.
    poly44::carry(ctx->h);
    uint64_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2];

    // g = h + 5 - 2^130 = h - p; keep it when it is not negative (h >= p),
    // chosen by mask rather than by a branch.
    uint64_t g0 = h0 + 5;
    uint64_t c = g0 >> 44;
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

// The MAC input of RFC 8439 2.8 in two steps: aeadbegin takes the
// associated data and its padding; aeadend the last rest bytes of the
// ciphertext (the ones before went through the one-pass kernel), its
// padding and both lengths as little-endian 64-bit numbers, then writes the
// tag and wipes pc.
void aeadbegin(poly1305ctx *pc, poly1305blocksfn blocks, const uint8_t polykey[32],
               const uint8_t *ad, size_t adlen)
{
    polyinit(pc, polykey, blocks);
    polyupdate(pc, ad, adlen);
    polyupdate(pc, zeros, (16 - adlen % 16) % 16);
}

void aeadend(poly1305ctx *pc, uint8_t tag[16], size_t adlen, const uint8_t *rest,
             size_t restlen, size_t ctlen)
{
    uint8_t lengths[16];
    polyupdate(pc, rest, restlen);
    polyupdate(pc, zeros, (16 - ctlen % 16) % 16);
    store64_le(lengths, adlen);
    store64_le(lengths + 8, ctlen);
    polyupdate(pc, lengths, 16);
    polyfinal(pc, tag);
}

}  // namespace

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

// XORs len bytes of keystream into in (bare keystream when in is null),
// writing out: whole blocks through the variant, a final partial block
// through the portable block function and a wiped temporary.
static void xorstream(chacha20blocksfn blocks, uint8_t *out, const uint8_t *in, size_t len,
                      const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter)
{
    size_t nblocks = len / 64;
    if (nblocks > 0) {
        blocks(out, in, nblocks, key, noncetail, counter);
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

// Every function below that runs the primitives ends with wipestack(): the
// kernels spill key words, keystream and the MAC state to stack slots that
// their own wipes of named variables do not reach.

void chacha20xor_with(const cryptovariant *v, uint8_t *out, const uint8_t *in, size_t len,
                      const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter)
{
    xorstream(v->chacha20, out, in, len, key, noncetail, counter);
    wipestack();
}

void chacha20xor(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                 const uint8_t noncetail[8], uint64_t counter)
{
    chacha20xor_with(cryptovariant_active(), out, in, len, key, noncetail, counter);
}

void poly1305blocks(uint64_t h[3], const uint64_t r[3], const uint8_t *msg, size_t nblocks)
{
    polyblocks(h, r, msg, nblocks, 1);
}

void poly1305_with(const cryptovariant *v, uint8_t tag[16], const uint8_t *msg, size_t len,
                   const uint8_t key[32])
{
    poly1305ctx pc;
    polyinit(&pc, key, v->poly1305);
    polyupdate(&pc, msg, len);
    polyfinal(&pc, tag);
    wipestack();
}

void poly1305(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32])
{
    poly1305_with(cryptovariant_active(), tag, msg, len, key);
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

// Whether a message of len bytes fits in what the 32-bit block counter
// (the lower half of counter) has left: block 0 for the keys and one block
// per 64 message bytes, the last at most 2^32 - 1, so that the counter
// never carries into the nonce word above it (RFC 8439 2.3). For the usual
// start at 0 that is (2^32 - 1) * 64 bytes, 256 GiB less 64 bytes.
static bool fitscounter(uint64_t counter, size_t len)
{
    uint64_t left = ((uint64_t)1 << 32) - (uint32_t)counter;  // blocks from block 0 on
    return (uint64_t)len / 64 + (len % 64 != 0) < left;
}

// The whole 512-byte pieces of len message bytes through the set's
// one-pass kernel, when it has one (the MAC in pc just past the associated
// data and its padding): returns the bytes done, 0 without a kernel.
static size_t onepass(const cryptovariant *v, poly1305ctx *pc, const chacha20poly1305ctx *ctx,
                      uint8_t *out, const uint8_t *in, size_t len, int open)
{
    size_t pieces = v->chachapoly != nullptr ? len / 512 : 0;
    if (pieces > 0)
        v->chachapoly(out, in, pieces, ctx->key, ctx->nonce, ctx->counter + 1, pc->h, pc->r,
                      open);
    return 512 * pieces;
}

int chacha20poly1305write_with(const cryptovariant *v, chacha20poly1305ctx *ctx, uint8_t *out,
                               const uint8_t *ad, size_t adlen, const uint8_t *in,
                               size_t inlen)
{
    if (!fitscounter(ctx->counter, inlen))
        return -1;
    // Block 0 gives the one-time Poly1305 key (bytes 0..31) and the next
    // message key (bytes 32..63); the message uses blocks 1 and up.
    uint8_t block0[64];
    poly1305ctx pc;
    xorstream(v->chacha20, block0, nullptr, 64, ctx->key, ctx->nonce, ctx->counter);
    aeadbegin(&pc, v->poly1305, block0, ad, adlen);
    size_t done = onepass(v, &pc, ctx, out, in, inlen, 0);
    xorstream(v->chacha20, out + done, in == nullptr ? nullptr : in + done, inlen - done,
              ctx->key, ctx->nonce, ctx->counter + 1 + done / 64);
    aeadend(&pc, out + inlen, adlen, out + done, inlen - done, inlen);
    memcpy(ctx->key, block0 + 32, 32);
    wipe(block0, sizeof block0);
    wipestack();
    return 0;
}

int chacha20poly1305write(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                          size_t adlen, const uint8_t *in, size_t inlen)
{
    return chacha20poly1305write_with(cryptovariant_active(), ctx, out, ad, adlen, in, inlen);
}

int chacha20poly1305read_with(const cryptovariant *v, chacha20poly1305ctx *ctx, uint8_t *out,
                              const uint8_t *ad, size_t adlen, const uint8_t *in,
                              size_t inlen)
{
    if (inlen < 16 || !fitscounter(ctx->counter, inlen - 16))
        return 1;
    size_t ctlen = inlen - 16;
    uint8_t block0[64];
    uint8_t tag[16];
    poly1305ctx pc;
    xorstream(v->chacha20, block0, nullptr, 64, ctx->key, ctx->nonce, ctx->counter);
    aeadbegin(&pc, v->poly1305, block0, ad, adlen);
    // The one-pass kernel opens its pieces as it authenticates them; the
    // rest is authenticated (read before anything is written over it, in
    // place) and opened only once the tag verified.
    size_t done = onepass(v, &pc, ctx, out, in, ctlen, 1);
    aeadend(&pc, tag, adlen, in + done, ctlen - done, ctlen);
    // The branches reveal only whether the tag matched, which the result
    // tells anyway.
    int ok = verify16(tag, in + ctlen);
    if (ok == 0) {
        xorstream(v->chacha20, out + done, in + done, ctlen - done, ctx->key, ctx->nonce,
                  ctx->counter + 1 + done / 64);
        memcpy(ctx->key, block0 + 32, 32);
    } else if (done > 0) {
        // The keystream once more over what the kernel opened: the sealed
        // bytes again, and in place the input as it was.
        v->chacha20(out, out, done / 64, ctx->key, ctx->nonce, ctx->counter + 1);
    }
    wipe(block0, sizeof block0);
    wipe(tag, sizeof tag);
    wipestack();
    return ok;
}

int chacha20poly1305read(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                         size_t adlen, const uint8_t *in, size_t inlen)
{
    return chacha20poly1305read_with(cryptovariant_active(), ctx, out, ad, adlen, in, inlen);
}
