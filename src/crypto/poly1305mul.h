// Poly1305 arithmetic mod p = 2^130 - 5 in radix 2^44 (limbs of 44, 44 and
// 42 bits, least significant first), shared by the portable block function
// and by the vector variants, which use it for their powers of r and to
// hand back the accumulator. Constant time: no branch depends on a limb.
#ifndef TARNWELL_CRYPTO_POLY1305MUL_H
#define TARNWELL_CRYPTO_POLY1305MUL_H

#include <cstdint>

namespace poly44 {

typedef unsigned __int128 u128;
const uint64_t MASK44 = 0xfffffffffff, MASK42 = 0x3ffffffffff;
// Limbs of the vector variants that multiply 32-bit lanes.
const uint64_t MASK26 = 0x3ffffff;

// h = h * r, partially reduced: h0 < 2^44, h1 < 2^45, h2 < 2^42 afterwards.
// Accepts h0, h1 < 2^46 and h2 < 2^43, and r with r0 < 2^44, r1 < 2^45,
// r2 < 2^42 (so a clamped r and every result of this function); s1 and s2
// are 20 r1 and 20 r2. Every column sum stays below 2^98.
static inline void mul(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t r0, uint64_t r1,
                       uint64_t r2, uint64_t s1, uint64_t s2)
{
    // Limb products at 2^132 and up fold back as 5 * 2^2 = 20 times (2^130 =
    // 5 mod p).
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

// pw[k] = r^(k + 1) for k < n, each within the bounds mul() leaves. Each
// power is the product of two lower ones of about half its exponent, so
// the chain of dependent multiplications is log2(n) long, not n.
static inline void powers(uint64_t pw[][3], const uint64_t r[3], int n)
{
    pw[0][0] = r[0];
    pw[0][1] = r[1];
    pw[0][2] = r[2];
    for (int k = 1; k < n; k++) {
        // r^(k + 1) = r^(a + 1) * r^(b + 1) with a + b = k - 1.
        int a = (k - 1) / 2, b = k - 1 - a;
        pw[k][0] = pw[a][0];
        pw[k][1] = pw[a][1];
        pw[k][2] = pw[a][2];
        mul(pw[k][0], pw[k][1], pw[k][2], pw[b][0], pw[b][1], pw[b][2], pw[b][1] * 20,
            pw[b][2] * 20);
    }
}

// Carries every limb into its width, folding what passes 2^130 back as 5
// times as much: afterwards h0, h1 < 2^44 and h2 < 2^42, so h < 2^130 (but
// possibly h >= p). Accepts limbs below 2^63. The first round leaves a
// carry of at most 1 in each place and the second at most one into h0;
// the third cannot fold again.
static inline void carry(uint64_t h[3])
{
    for (int round = 0; round < 3; round++) {
        uint64_t c = h[0] >> 44;
        h[0] &= MASK44;
        h[1] += c;
        c = h[1] >> 44;
        h[1] &= MASK44;
        h[2] += c;
        c = h[2] >> 42;
        h[2] &= MASK42;
        h[0] += c * 5;
    }
}

// Radix 2^44 (every limb within its width) to radix 2^26, the radix of the
// vector variants that multiply 32-bit lanes.
static inline void to26(uint64_t out[5], const uint64_t h[3])
{
    out[0] = h[0] & MASK26;
    out[1] = ((h[0] >> 26) | (h[1] << 18)) & MASK26;
    out[2] = (h[1] >> 8) & MASK26;
    out[3] = ((h[1] >> 34) | (h[2] << 10)) & MASK26;
    out[4] = h[2] >> 16;
}

// h = the sum of the radix 2^26 limbs l (each below 2^30, as the lanes of
// those variants add up), in radix 2^44 within the bounds carry() leaves:
// one carry in radix 2^26, then limbs regrouped below 2^53, 2^61 and 2^47.
static inline void from26(uint64_t h[3], uint64_t l[5])
{
    for (int i = 0; i < 4; i++) {
        l[i + 1] += l[i] >> 26;
        l[i] &= MASK26;
    }
    h[0] = l[0] + (l[1] << 26);
    h[1] = (l[2] << 8) + (l[3] << 34);
    h[2] = l[4] << 16;
    carry(h);
}

}  // namespace poly44

#endif
