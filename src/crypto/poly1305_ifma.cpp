// Poly1305 over sixteen blocks at a time with AVX-512 IFMA, in radix 2^44.
//
// Horner's rule split across sixteen lanes (two registers of eight): lane j
// accumulates blocks j, j + 16, j + 32, ..., each step multiplying by r^16;
// the last step multiplies lane j by r^(16 - j) instead, and the lanes' sum
// is the accumulator the portable code would have reached. The 52-bit multiply-adds VPMADD52LUQ and
// VPMADD52HUQ give the low and high 52 bits of each limb product, so
// column k of a product is L_k + 2^52 H_k, and H_k moves up a column as
// H_k * 2^8 (2^52 = 2^44 * 2^8). Compiled for IFMA through function
// attributes only; poly1305blocks_ifma() hands the function out only when
// the CPU has it. The portable poly1305blocks is the reference it is tested
// against.
#include "crypto/poly1305mul.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define IFMA TW_IFMA

namespace {

using poly44::MASK42;
using poly44::MASK44;

// Limbs of a number in eight lanes.
struct vec3 {
    __m512i l0, l1, l2;
};

// A multiplier with its folded multiples: r0, r1, r2 and s1 = 20 r1,
// s2 = 20 r2 (products at 2^132 fold back as 20, since 2^130 = 5 mod p).
struct mulvec {
    __m512i r0, r1, r2, s1, s2;
};

// h = t * m, carried so that each limb is within its width but for h1,
// which may exceed 2^44 by a few bits. Limbs of t below 2^47, of m below
// 2^45 (s below 2^50): every product is below 2^97, so its high half is
// below 2^45 and every column sum fits in 64 bits.
IFMA inline vec3 mulmod(const vec3 &t, const mulvec &m)
{
    const __m512i z = _mm512_setzero_si512();
    __m512i lo0 = _mm512_madd52lo_epu64(z, t.l0, m.r0);
    __m512i hi0 = _mm512_madd52hi_epu64(z, t.l0, m.r0);
    __m512i lo1 = _mm512_madd52lo_epu64(z, t.l0, m.r1);
    __m512i hi1 = _mm512_madd52hi_epu64(z, t.l0, m.r1);
    __m512i lo2 = _mm512_madd52lo_epu64(z, t.l0, m.r2);
    __m512i hi2 = _mm512_madd52hi_epu64(z, t.l0, m.r2);
    lo0 = _mm512_madd52lo_epu64(lo0, t.l1, m.s2);
    hi0 = _mm512_madd52hi_epu64(hi0, t.l1, m.s2);
    lo1 = _mm512_madd52lo_epu64(lo1, t.l1, m.r0);
    hi1 = _mm512_madd52hi_epu64(hi1, t.l1, m.r0);
    lo2 = _mm512_madd52lo_epu64(lo2, t.l1, m.r1);
    hi2 = _mm512_madd52hi_epu64(hi2, t.l1, m.r1);
    lo0 = _mm512_madd52lo_epu64(lo0, t.l2, m.s1);
    hi0 = _mm512_madd52hi_epu64(hi0, t.l2, m.s1);
    lo1 = _mm512_madd52lo_epu64(lo1, t.l2, m.s2);
    hi1 = _mm512_madd52hi_epu64(hi1, t.l2, m.s2);
    lo2 = _mm512_madd52lo_epu64(lo2, t.l2, m.r0);
    hi2 = _mm512_madd52hi_epu64(hi2, t.l2, m.r0);

    const __m512i mask44 = _mm512_set1_epi64(MASK44), mask42 = _mm512_set1_epi64(MASK42);
    vec3 h;
    __m512i c = _mm512_add_epi64(srl64x8(lo0, 44), sll64x8(hi0, 8));
    h.l0 = _mm512_and_si512(lo0, mask44);
    lo1 = _mm512_add_epi64(lo1, c);
    c = _mm512_add_epi64(srl64x8(lo1, 44), sll64x8(hi1, 8));
    h.l1 = _mm512_and_si512(lo1, mask44);
    lo2 = _mm512_add_epi64(lo2, c);
    // Column 2 ends at 2^130: what lies above comes back times 5; H2 sits
    // at 2^(88 + 52) = 2^130 * 2^10.
    c = _mm512_add_epi64(srl64x8(lo2, 42), sll64x8(hi2, 10));
    h.l2 = _mm512_and_si512(lo2, mask42);
    h.l0 = _mm512_add_epi64(h.l0, _mm512_add_epi64(c, sll64x8(c, 2)));
    c = srl64x8(h.l0, 44);
    h.l0 = _mm512_and_si512(h.l0, mask44);
    h.l1 = _mm512_add_epi64(h.l1, c);
    return h;
}

// Adds eight blocks to the lanes: block j of the group goes to lane j.
IFMA inline vec3 addblocks(const vec3 &h, const uint8_t *p)
{
    // a holds blocks 0..3, b blocks 4..7, as (low word, high word) pairs;
    // the permutations gather the low and the high words of blocks 0..7.
    __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    __m512i t0 = _mm512_permutex2var_epi64(a, even, b);
    __m512i t1 = _mm512_permutex2var_epi64(a, odd, b);
    const __m512i mask44 = _mm512_set1_epi64(MASK44);
    vec3 t;
    t.l0 = _mm512_add_epi64(h.l0, _mm512_and_si512(t0, mask44));
    t.l1 = _mm512_add_epi64(
        h.l1, _mm512_and_si512(
                  _mm512_or_si512(srl64x8(t0, 44), sll64x8(t1, 20)), mask44));
    // The block's 2^128 bit is bit 40 of limb 2.
    t.l2 = _mm512_add_epi64(
        h.l2, _mm512_or_si512(srl64x8(t1, 24), _mm512_set1_epi64((int64_t)1 << 40)));
    return t;
}

// A multiplier whose lane j is pw[e[j]].
IFMA inline mulvec multiplier(const uint64_t pw[][3], const int e[8])
{
    mulvec m;
    m.r0 = _mm512_setr_epi64(pw[e[0]][0], pw[e[1]][0], pw[e[2]][0], pw[e[3]][0], pw[e[4]][0],
                             pw[e[5]][0], pw[e[6]][0], pw[e[7]][0]);
    m.r1 = _mm512_setr_epi64(pw[e[0]][1], pw[e[1]][1], pw[e[2]][1], pw[e[3]][1], pw[e[4]][1],
                             pw[e[5]][1], pw[e[6]][1], pw[e[7]][1]);
    m.r2 = _mm512_setr_epi64(pw[e[0]][2], pw[e[1]][2], pw[e[2]][2], pw[e[3]][2], pw[e[4]][2],
                             pw[e[5]][2], pw[e[6]][2], pw[e[7]][2]);
    // 20 r = 16 r + 4 r.
    m.s1 = _mm512_add_epi64(sll64x8(m.r1, 4), sll64x8(m.r1, 2));
    m.s2 = _mm512_add_epi64(sll64x8(m.r2, 4), sll64x8(m.r2, 2));
    return m;
}

// The sum of the eight lanes, through memory: the reduction intrinsic
// would bring back the placeholder operand x86.h explains. The copy is
// left to the caller's wipestack() with the rest of the frame.
IFMA inline uint64_t lanesum(__m512i v)
{
    alignas(64) uint64_t t[8];
    _mm512_store_si512(t, v);
    return t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
}

IFMA void blocks_ifma(uint64_t h[3], const uint64_t r[3], const uint8_t *p, size_t nblocks)
{
    // Groups of sixteen blocks, in two accumulators of eight lanes each:
    // a step's multiply-adds and carries form one long dependency chain,
    // and two independent chains keep the multipliers busy.
    size_t groups = nblocks / 16;
    if (groups < 2) {
        // Too few blocks to repay the powers of r.
        poly1305blocks(h, r, p, nblocks);
        return;
    }
    // pw[k] = r^(k + 1). Every step multiplies by r^16; the last one takes
    // a's lanes to the end of the message with r^16..r^9 and b's with
    // r^8..r^1.
    uint64_t pw[16][3];
    poly44::powers(pw, r, 16);
    static const int all16[8] = {15, 15, 15, 15, 15, 15, 15, 15};
    static const int lasta[8] = {15, 14, 13, 12, 11, 10, 9, 8};
    static const int lastb[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    const mulvec m16 = multiplier(pw, all16);

    // Lane 0 of a starts with h, every other lane with 0.
    const __m512i z = _mm512_setzero_si512();
    vec3 a = {_mm512_setr_epi64(h[0], 0, 0, 0, 0, 0, 0, 0),
              _mm512_setr_epi64(h[1], 0, 0, 0, 0, 0, 0, 0),
              _mm512_setr_epi64(h[2], 0, 0, 0, 0, 0, 0, 0)};
    vec3 b = {z, z, z};
    for (; groups > 1; groups--, p += 256) {
        a = mulmod(addblocks(a, p), m16);
        b = mulmod(addblocks(b, p + 128), m16);
    }
    a = mulmod(addblocks(a, p), multiplier(pw, lasta));
    b = mulmod(addblocks(b, p + 128), multiplier(pw, lastb));
    p += 256;

    // Sixteen lanes with limbs below 2^45 sum to limbs below 2^49.
    h[0] = lanesum(_mm512_add_epi64(a.l0, b.l0));
    h[1] = lanesum(_mm512_add_epi64(a.l1, b.l1));
    h[2] = lanesum(_mm512_add_epi64(a.l2, b.l2));
    poly44::carry(h);
    // What the powers and lanes left on the stack is cleared by the
    // caller's wipestack(); the registers are cleared here.
    clearvectors();
    poly1305blocks(h, r, p, nblocks % 16);
}

}  // namespace

poly1305blocksfn poly1305blocks_ifma()
{
    bool has = TW_CPU_HAS("avx512f", XSTATE_AVX512) && TW_CPU_HAS("avx512vl", XSTATE_AVX512) &&
               TW_CPU_HAS("avx512ifma", XSTATE_AVX512);
    return has ? blocks_ifma : nullptr;
}

#else

poly1305blocksfn poly1305blocks_ifma() { return nullptr; }

#endif
