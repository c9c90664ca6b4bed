// ChaCha20 keystream for four blocks at a time with NEON: each 128-bit
// register holds one state word of four consecutive blocks, and a 4 x 4
// transpose per group of four words turns the result back into blocks.
// NEON is always there on arm64, so chacha20blocks_neon() hands the
// function out on every arm64 build and null elsewhere. The portable
// chacha20blocks is the reference it is tested against.
//
// Constant time as the portable code: additions, XORs, shifts, fixed
// byte permutations (the table of vqtbl1q_u8 is the data, its indexes are
// constants) and transposes; the only branches are on the block count and
// on whether there is input.
#include "crypto/chacha20core.h"
#include "crypto/neon.h"
#include "crypto/variants.h"

#ifdef TW_NEON

namespace {

inline uint32x4_t rotl16(uint32x4_t x)
{
    return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x)));
}

inline uint32x4_t rotl8(uint32x4_t x)
{
    static const uint8_t order[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
    return vreinterpretq_u32_u8(vqtbl1q_u8(vreinterpretq_u8_u32(x), vld1q_u8(order)));
}

// Shift left, then insert the bits shifted out from the right.
template <int n> inline uint32x4_t rotl(uint32x4_t x)
{
    return vsriq_n_u32(vshlq_n_u32(x, n), x, 32 - n);
}

inline void quarter(uint32x4_t &a, uint32x4_t &b, uint32x4_t &c, uint32x4_t &d)
{
    a = vaddq_u32(a, b);
    d = rotl16(veorq_u32(d, a));
    c = vaddq_u32(c, d);
    b = rotl<12>(veorq_u32(b, c));
    a = vaddq_u32(a, b);
    d = rotl8(veorq_u32(d, a));
    c = vaddq_u32(c, d);
    b = rotl<7>(veorq_u32(b, c));
}

// Writes 16 bytes of block output: in ^ v, or v alone without input.
inline void put(uint8_t *out, const uint8_t *in, uint32x4_t v)
{
    uint8x16_t b = vreinterpretq_u8_u32(v);
    if (in)
        b = veorq_u8(b, vld1q_u8(in));
    vst1q_u8(out, b);
}

// Transposes x[0..3] (word w of blocks 0..3 in x[w], block j in lane j)
// and writes those four words of block j to out + 64 j (the offset of the
// words within the block added by the caller).
inline void transpose_put(uint8_t *out, const uint8_t *in, const uint32x4_t x[4])
{
    uint32x4_t t0 = vtrn1q_u32(x[0], x[1]), t1 = vtrn2q_u32(x[0], x[1]);
    uint32x4_t t2 = vtrn1q_u32(x[2], x[3]), t3 = vtrn2q_u32(x[2], x[3]);
    // t0: word pairs of blocks 0 and 2, t1 of blocks 1 and 3; the 64-bit
    // halves of t0 and t2 together give blocks 0 and 2 whole.
    uint32x4_t b[4];
    b[0] = vreinterpretq_u32_u64(vtrn1q_u64(vreinterpretq_u64_u32(t0), vreinterpretq_u64_u32(t2)));
    b[1] = vreinterpretq_u32_u64(vtrn1q_u64(vreinterpretq_u64_u32(t1), vreinterpretq_u64_u32(t3)));
    b[2] = vreinterpretq_u32_u64(vtrn2q_u64(vreinterpretq_u64_u32(t0), vreinterpretq_u64_u32(t2)));
    b[3] = vreinterpretq_u32_u64(vtrn2q_u64(vreinterpretq_u64_u32(t1), vreinterpretq_u64_u32(t3)));
    for (int j = 0; j < 4; j++)
        put(out + 64 * j, in ? in + 64 * j : nullptr, b[j]);
}

void blocks_neon(uint8_t *out, const uint8_t *in, size_t nblocks, const uint8_t key[32],
                 const uint8_t noncetail[8], uint64_t counter)
{
    uint32x4_t s[16];
    uint32_t words[16];
    chacha20state(words, key, noncetail);
    for (int i = 0; i < 16; i++)
        s[i] = vdupq_n_u32(words[i]);

    uint32x4_t x[16];
    for (; nblocks >= 4; nblocks -= 4, counter += 4, out += 256) {
        // Words 12 and 13 are the 64-bit block counter of each lane.
        uint32_t lo[4], hi[4];
        for (int j = 0; j < 4; j++) {
            lo[j] = static_cast<uint32_t>(counter + j);
            hi[j] = static_cast<uint32_t>((counter + j) >> 32);
        }
        s[12] = vld1q_u32(lo);
        s[13] = vld1q_u32(hi);

        for (int i = 0; i < 16; i++)
            x[i] = s[i];
#define Q(a, b, c, d) quarter(x[a], x[b], x[c], x[d])
        CHACHA20_ROUNDS(Q)
#undef Q
        for (int i = 0; i < 16; i++)
            x[i] = vaddq_u32(x[i], s[i]);

        for (int g = 0; g < 4; g++)
            transpose_put(out + 16 * g, in ? in + 16 * g : nullptr, x + 4 * g);
        if (in)
            in += 256;
    }
    // What of the key and keystream went to the stack (the arrays above
    // and the compiler's spill slots) is cleared by the caller's
    // wipestack(); the registers are cleared here.
    clearvectors();
    if (nblocks > 0)
        chacha20blocks(out, in, nblocks, key, noncetail, counter);
}

}  // namespace

chacha20blocksfn chacha20blocks_neon() { return blocks_neon; }

#else

chacha20blocksfn chacha20blocks_neon() { return nullptr; }

#endif
