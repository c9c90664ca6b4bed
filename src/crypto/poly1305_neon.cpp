// Poly1305 over four blocks at a time with NEON, in radix 2^26.
//
// Horner's rule split across four lanes (two registers of two): each lane
// accumulates every fourth block, multiplying by r^4 at each step; the
// last step multiplies each lane by the power of r that brings its blocks
// to the end of the message, and the lanes' sum is the accumulator the
// portable code would have reached. UMULL and UMLAL multiply 32-bit lanes
// into 64-bit ones, so limbs of 26 bits leave room for the five-term column
// sums. The arithmetic is that of the AVX2 variant, two lanes per register
// instead of four. NEON is always there on arm64, so poly1305blocks_neon()
// hands the function out on every arm64 build and null elsewhere. The
// portable poly1305blocks is the reference it is tested against.
//
// Constant time: multiplications, additions, shifts and masks; the only
// branches are on the block count.
#include "crypto/neon.h"
#include "crypto/poly1305mul.h"
#include "crypto/variants.h"

#ifdef TW_NEON

namespace {

using poly44::MASK26;

// A number in two lanes, limb i in l[i].
struct vec5 {
    uint64x2_t l[5];
};

// A multiplier in two lanes with its folded multiples s[i] = 5 r[i]
// (products at 2^130 and up come back times 5), below 2^29.
struct mulvec {
    uint32x2_t r[5], s[5];
};

// Lane j of the multiplier gets pw[e[j]], a power of r in radix 2^44.
mulvec multiplier(const uint64_t pw[][3], const int e[2])
{
    uint64_t limbs[2][5];
    for (int j = 0; j < 2; j++) {
        uint64_t c[3] = {pw[e[j]][0], pw[e[j]][1], pw[e[j]][2]};
        poly44::carry(c);
        poly44::to26(limbs[j], c);
    }
    mulvec m;
    for (int i = 0; i < 5; i++) {
        const uint32_t lanes[2] = {static_cast<uint32_t>(limbs[0][i]),
                                   static_cast<uint32_t>(limbs[1][i])};
        m.r[i] = vld1_u32(lanes);
        m.s[i] = vadd_u32(m.r[i], vshl_n_u32(m.r[i], 2));
    }
    return m;
}

// Adds two consecutive blocks to the lanes, the first to lane 0.
inline vec5 addblocks(const vec5 &h, const uint8_t *p)
{
    uint64x2_t a = vreinterpretq_u64_u8(vld1q_u8(p));
    uint64x2_t b = vreinterpretq_u64_u8(vld1q_u8(p + 16));
    uint64x2_t t0 = vtrn1q_u64(a, b), t1 = vtrn2q_u64(a, b);
    const uint64x2_t mask = vdupq_n_u64(MASK26);
    vec5 t;
    t.l[0] = vaddq_u64(h.l[0], vandq_u64(t0, mask));
    t.l[1] = vaddq_u64(h.l[1], vandq_u64(vshrq_n_u64(t0, 26), mask));
    t.l[2] = vaddq_u64(h.l[2],
                       vandq_u64(vorrq_u64(vshrq_n_u64(t0, 52), vshlq_n_u64(t1, 12)), mask));
    t.l[3] = vaddq_u64(h.l[3], vandq_u64(vshrq_n_u64(t1, 14), mask));
    // The block's 2^128 bit is bit 24 of limb 4.
    t.l[4] = vaddq_u64(h.l[4], vorrq_u64(vshrq_n_u64(t1, 40), vdupq_n_u64(1 << 24)));
    return t;
}

// a[0] b0 + a[1] b1 + ... + a[4] b4, lane by lane.
inline uint64x2_t dot5(const uint32x2_t a[5], uint32x2_t b0, uint32x2_t b1, uint32x2_t b2,
                       uint32x2_t b3, uint32x2_t b4)
{
    uint64x2_t d = vmull_u32(a[0], b0);
    d = vmlal_u32(d, a[1], b1);
    d = vmlal_u32(d, a[2], b2);
    d = vmlal_u32(d, a[3], b3);
    return vmlal_u32(d, a[4], b4);
}

// h = t * m, carried so that every limb is within 26 bits but for h1 and h4,
// which may exceed it by a few bits. Limbs of t below 2^28: products are
// below 2^57 and column sums below 2^60.
inline vec5 mulmod(const vec5 &t, const mulvec &m)
{
    const uint32x2_t a[5] = {vmovn_u64(t.l[0]), vmovn_u64(t.l[1]), vmovn_u64(t.l[2]),
                             vmovn_u64(t.l[3]), vmovn_u64(t.l[4])};
    // Column k takes a[i] r[k - i], with s in place of r where the product
    // wraps past 2^130. Written out: GCC keeps loops over these arrays, and
    // the arrays in memory.
    const uint32x2_t *r = m.r, *s = m.s;
    uint64x2_t d[5];
    d[0] = dot5(a, r[0], s[4], s[3], s[2], s[1]);
    d[1] = dot5(a, r[1], r[0], s[4], s[3], s[2]);
    d[2] = dot5(a, r[2], r[1], r[0], s[4], s[3]);
    d[3] = dot5(a, r[3], r[2], r[1], r[0], s[4]);
    d[4] = dot5(a, r[4], r[3], r[2], r[1], r[0]);
    // Two carry chains at once: 0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 -> 1.
    const uint64x2_t mask = vdupq_n_u64(MASK26);
    uint64x2_t c0 = vshrq_n_u64(d[0], 26), c3 = vshrq_n_u64(d[3], 26);
    d[0] = vandq_u64(d[0], mask);
    d[3] = vandq_u64(d[3], mask);
    d[1] = vaddq_u64(d[1], c0);
    d[4] = vaddq_u64(d[4], c3);
    uint64x2_t c1 = vshrq_n_u64(d[1], 26), c4 = vshrq_n_u64(d[4], 26);
    d[1] = vandq_u64(d[1], mask);
    d[4] = vandq_u64(d[4], mask);
    d[2] = vaddq_u64(d[2], c1);
    d[0] = vaddq_u64(d[0], vaddq_u64(c4, vshlq_n_u64(c4, 2)));
    uint64x2_t c2 = vshrq_n_u64(d[2], 26);
    c0 = vshrq_n_u64(d[0], 26);
    d[2] = vandq_u64(d[2], mask);
    d[0] = vandq_u64(d[0], mask);
    d[3] = vaddq_u64(d[3], c2);
    d[1] = vaddq_u64(d[1], c0);
    c3 = vshrq_n_u64(d[3], 26);
    d[3] = vandq_u64(d[3], mask);
    d[4] = vaddq_u64(d[4], c3);
    return vec5{{d[0], d[1], d[2], d[3], d[4]}};
}

void blocks_neon(uint64_t h[3], const uint64_t r[3], const uint8_t *p, size_t nblocks)
{
    // Groups of four blocks, in two accumulators of two lanes each: a
    // step's products and carries form one long dependency chain, and two
    // independent chains keep the multipliers busy.
    size_t groups = nblocks / 4;
    if (groups < 4) {
        // Too few blocks to repay the powers of r.
        poly1305blocks(h, r, p, nblocks);
        return;
    }
    // pw[k] = r^(k + 1). Every step multiplies by r^4. The last one takes
    // the lanes to the end of the message: a holds blocks 0 and 1 of the
    // final group (r^4, r^3), b blocks 2 and 3 (r^2, r^1).
    uint64_t pw[4][3];
    poly44::powers(pw, r, 4);
    static const int all4[2] = {3, 3};
    static const int lasta[2] = {3, 2};
    static const int lastb[2] = {1, 0};
    const mulvec m4 = multiplier(pw, all4);

    // Lane 0 of a starts with h, every other lane with 0.
    uint64_t start[5], hc[3] = {h[0], h[1], h[2]};
    poly44::carry(hc);
    poly44::to26(start, hc);
    vec5 a, b;
    for (int i = 0; i < 5; i++) {
        a.l[i] = vsetq_lane_u64(start[i], vdupq_n_u64(0), 0);
        b.l[i] = vdupq_n_u64(0);
    }
    for (; groups > 1; groups--, p += 64) {
        a = mulmod(addblocks(a, p), m4);
        b = mulmod(addblocks(b, p + 32), m4);
    }
    a = mulmod(addblocks(a, p), multiplier(pw, lasta));
    b = mulmod(addblocks(b, p + 32), multiplier(pw, lastb));
    p += 64;

    // Sum the lanes (limbs below 2^27 each, so below 2^29) and regroup
    // in radix 2^44.
    uint64_t l[5];
    for (int i = 0; i < 5; i++)
        l[i] = vaddvq_u64(vaddq_u64(a.l[i], b.l[i]));
    poly44::from26(h, l);

    // What the powers and lanes left on the stack is cleared by the
    // caller's wipestack(); the registers are cleared here.
    clearvectors();
    poly1305blocks(h, r, p, nblocks % 4);
}

}  // namespace

poly1305blocksfn poly1305blocks_neon() { return blocks_neon; }

#else

poly1305blocksfn poly1305blocks_neon() { return nullptr; }

#endif
