// Poly1305 over eight blocks at a time with AVX2, in radix 2^26.
//
// Horner's rule split across eight lanes (two registers of four): each lane
// accumulates every eighth block, multiplying by r^8 at each step; the last
// step multiplies each lane by the power of r that brings its blocks to the
// end of the message, and the lanes' sum is the accumulator the portable
// code would have reached. VPMULUDQ multiplies the low 32 bits of each
// 64-bit lane, so limbs of 26 bits leave room for the five-term column
// sums. Compiled for AVX2 through function attributes only;
// poly1305blocks_avx2() hands the function out only when the CPU has AVX2.
// The portable poly1305blocks is the reference it is tested against.
#include "crypto/poly1305mul.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

using poly44::MASK26;

// A number in four lanes, limb i in l[i].
struct vec5 {
    __m256i l[5];
};

// A multiplier in four lanes with its folded multiples s[i] = 5 r[i]
// (products at 2^130 and up come back times 5).
struct mulvec {
    __m256i r[5], s[5];
};

// Lane j of the multiplier gets pw[e[j]], a power of r in radix 2^44.
AVX2 mulvec multiplier(const uint64_t pw[][3], const int e[4])
{
    uint64_t limbs[4][5];
    for (int j = 0; j < 4; j++) {
        uint64_t c[3] = {pw[e[j]][0], pw[e[j]][1], pw[e[j]][2]};
        poly44::carry(c);
        poly44::to26(limbs[j], c);
    }
    mulvec m;
    for (int i = 0; i < 5; i++) {
        m.r[i] = _mm256_setr_epi64x(limbs[0][i], limbs[1][i], limbs[2][i], limbs[3][i]);
        m.s[i] = _mm256_add_epi64(m.r[i], _mm256_slli_epi64(m.r[i], 2));
    }
    return m;
}

// Adds four blocks to the lanes. The unpacks leave blocks 0, 2, 1, 3 in
// lanes 0 to 3.
AVX2 inline vec5 addblocks(const vec5 &h, const uint8_t *p)
{
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    __m256i t0 = _mm256_unpacklo_epi64(a, b), t1 = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(MASK26);
    vec5 t;
    t.l[0] = _mm256_add_epi64(h.l[0], _mm256_and_si256(t0, mask));
    t.l[1] = _mm256_add_epi64(h.l[1], _mm256_and_si256(_mm256_srli_epi64(t0, 26), mask));
    t.l[2] = _mm256_add_epi64(
        h.l[2],
        _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)),
                         mask));
    t.l[3] = _mm256_add_epi64(h.l[3], _mm256_and_si256(_mm256_srli_epi64(t1, 14), mask));
    // The block's 2^128 bit is bit 24 of limb 4.
    t.l[4] = _mm256_add_epi64(
        h.l[4], _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24)));
    return t;
}

// h = t * m, carried so that every limb is within 26 bits but for h1 and h4,
// which may exceed it by a few bits. Limbs of t below 2^28: products are
// below 2^57 and column sums below 2^60.
AVX2 inline vec5 mulmod(const vec5 &t, const mulvec &m)
{
    const __m256i *a = t.l;
    __m256i d[5];
    for (int k = 0; k < 5; k++) {
        // Column k takes a[i] * r[k - i], with s in place of r where the
        // product wraps past 2^130.
        d[k] = _mm256_mul_epu32(a[0], m.r[k]);
        for (int i = 1; i < 5; i++)
            d[k] = _mm256_add_epi64(d[k], _mm256_mul_epu32(a[i], i <= k ? m.r[k - i]
                                                                         : m.s[k - i + 5]));
    }
    // Two carry chains at once: 0 -> 1 -> 2 -> 3 and 3 -> 4 -> 0 -> 1.
    const __m256i mask = _mm256_set1_epi64x(MASK26);
    __m256i c0 = _mm256_srli_epi64(d[0], 26), c3 = _mm256_srli_epi64(d[3], 26);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = _mm256_and_si256(d[3], mask);
    d[1] = _mm256_add_epi64(d[1], c0);
    d[4] = _mm256_add_epi64(d[4], c3);
    __m256i c1 = _mm256_srli_epi64(d[1], 26), c4 = _mm256_srli_epi64(d[4], 26);
    d[1] = _mm256_and_si256(d[1], mask);
    d[4] = _mm256_and_si256(d[4], mask);
    d[2] = _mm256_add_epi64(d[2], c1);
    d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c4, _mm256_slli_epi64(c4, 2)));
    __m256i c2 = _mm256_srli_epi64(d[2], 26);
    c0 = _mm256_srli_epi64(d[0], 26);
    d[2] = _mm256_and_si256(d[2], mask);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = _mm256_add_epi64(d[3], c2);
    d[1] = _mm256_add_epi64(d[1], c0);
    c3 = _mm256_srli_epi64(d[3], 26);
    d[3] = _mm256_and_si256(d[3], mask);
    d[4] = _mm256_add_epi64(d[4], c3);
    vec5 h;
    for (int k = 0; k < 5; k++)
        h.l[k] = d[k];
    return h;
}

AVX2 void blocks_avx2(uint64_t h[3], const uint64_t r[3], const uint8_t *p, size_t nblocks)
{
    // Groups of eight blocks, in two accumulators of four lanes each: a
    // step's products and carries form one long dependency chain, and two
    // independent chains keep the multipliers busy.
    size_t groups = nblocks / 8;
    if (groups < 4) {
        // Too few blocks to repay the powers of r.
        poly1305blocks(h, r, p, nblocks);
        return;
    }
    // pw[k] = r^(k + 1). Every step multiplies by r^8. The last one takes
    // the lanes to the end of the message: a holds blocks 0, 2, 1, 3 of the
    // final group (r^8, r^6, r^7, r^5), b blocks 4, 6, 5, 7 (r^4, r^2,
    // r^3, r^1).
    uint64_t pw[8][3];
    poly44::powers(pw, r, 8);
    static const int all8[4] = {7, 7, 7, 7};
    static const int lasta[4] = {7, 5, 6, 4};
    static const int lastb[4] = {3, 1, 2, 0};
    const mulvec m8 = multiplier(pw, all8);

    // Lane 0 of a starts with h, every other lane with 0.
    uint64_t start[5], hc[3] = {h[0], h[1], h[2]};
    poly44::carry(hc);
    poly44::to26(start, hc);
    vec5 a, b;
    for (int i = 0; i < 5; i++) {
        a.l[i] = _mm256_setr_epi64x(start[i], 0, 0, 0);
        b.l[i] = _mm256_setzero_si256();
    }
    for (; groups > 1; groups--, p += 128) {
        a = mulmod(addblocks(a, p), m8);
        b = mulmod(addblocks(b, p + 64), m8);
    }
    a = mulmod(addblocks(a, p), multiplier(pw, lasta));
    b = mulmod(addblocks(b, p + 64), multiplier(pw, lastb));
    p += 128;

    // Sum the lanes (limbs below 2^27 each, so below 2^30) and regroup
    // in radix 2^44.
    alignas(32) uint64_t lanes[4];
    uint64_t l[5];
    for (int i = 0; i < 5; i++) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(a.l[i], b.l[i]));
        l[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    poly44::from26(h, l);

    // What the powers and lanes left on the stack is cleared by the
    // caller's wipestack(); the registers are cleared here.
    _mm256_zeroall();
    poly1305blocks(h, r, p, nblocks % 8);
}

}  // namespace

poly1305blocksfn poly1305blocks_avx2()
{
    return TW_CPU_HAS("avx2", XSTATE_AVX2) ? blocks_avx2 : nullptr;
}

#else

poly1305blocksfn poly1305blocks_avx2() { return nullptr; }

#endif
