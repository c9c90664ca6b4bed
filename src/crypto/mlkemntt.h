// ML-KEM's arithmetic mod q = 3329 and its number-theoretic transform
// (FIPS 203, Algorithms 9 and 10), shared by the portable code (mlkem.cpp)
// and its AVX2 variant (mlkem_avx2.cpp), which must give the same
// coefficients bit for bit. Coefficients are int16_t; products are reduced
// by Montgomery reduction (R = 2^16), sums by Barrett reduction, with no
// branch, index or division on coefficient values.
#ifndef TARNWELL_CRYPTO_MLKEMNTT_H
#define TARNWELL_CRYPTO_MLKEMNTT_H

#include <cstdint>

constexpr int16_t Q = 3329;


// q^-1 mod 2^16.
constexpr uint32_t QINV = 62209;

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15: t = a q^-1 mod 2^16
// makes a - t q divisible by 2^16.
static inline int16_t montreduce(int32_t a)
{
    int16_t t = (int16_t)(uint16_t)((uint32_t)a * QINV);
    return (int16_t)((a - (int32_t)t * Q) >> 16);
}

// a * b * 2^-16 mod q, in (-q, q), for |a * b| < q * 2^15.
static inline int16_t fqmul(int16_t a, int16_t b) { return montreduce((int32_t)a * b); }

// a mod q in [-(q - 1)/2, (q - 1)/2] for any int16_t a: the quotient a / q
// rounded to nearest, as a multiply by round(2^26 / q) and a shift.
static inline int16_t barrett(int16_t a)
{
    constexpr int32_t V = ((1 << 26) + Q / 2) / Q;
    int16_t t = (int16_t)((V * a + (1 << 25)) >> 26);
    return (int16_t)(a - t * Q);
}

// a mod q in [0, q) for any int16_t a.
static inline int16_t freeze(int16_t a)
{
    a = barrett(a);
    return (int16_t)(a + ((a >> 15) & Q));
}

// Powers of zeta = 17, the primitive 256th root of unity mod q, in
// Montgomery form (times 2^16) and centred: z[i] = zeta^BitRev7(i) for the
// NTT layers, g[i] = zeta^(2 BitRev7(i) + 1) for the base-case products.
struct zetatable {
    int16_t z[128];
    int16_t g[128];
};

static constexpr int16_t montcentred(int64_t x)
{
    int64_t v = (x << 16) % Q;
    return (int16_t)(v > Q / 2 ? v - Q : v);
}

static constexpr zetatable makezetas()
{
    zetatable t{};
    for (int i = 0; i < 128; i++) {
        int r = 0;
        for (int b = 0; b < 7; b++)
            r |= ((i >> b) & 1) << (6 - b);
        int64_t z = 1;
        for (int e = 0; e < r; e++)
            z = z * 17 % Q;
        t.z[i] = montcentred(z);
        t.g[i] = montcentred(z * z % Q * 17 % Q);
    }
    return t;
}

constexpr zetatable ZETAS = makezetas();

// 2^25 mod q: fqmul(x, INVNTT_F) = x 2^25 2^-16 = (x 2^-16) 2^16 / 128, the
// inverse NTT's final scaling (see mlkeminvntt in variants.h).
constexpr int16_t INVNTT_F = (int16_t)(((int64_t)1 << 25) % Q);

// The NTT's layers from length `from` down to `to` (Algorithm 9), zetas
// from index k on; returns the next index. Each layer adds less than q to
// the coefficients' absolute values.
static inline int nttlayers(int16_t c[256], int from, int to, int k)
{
    for (int len = from; len >= to; len >>= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const int16_t zeta = ZETAS.z[k++];
            for (int j = start; j < start + len; j++) {
                int16_t t = fqmul(zeta, c[j + len]);
                c[j + len] = (int16_t)(c[j] - t);
                c[j] = (int16_t)(c[j] + t);
            }
        }
    }
    return k;
}

// The inverse NTT's layers from length `from` up to `to` (Algorithm 10),
// zetas from index k down; returns the next index.
static inline int invnttlayers(int16_t c[256], int from, int to, int k)
{
    for (int len = from; len <= to; len <<= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const int16_t zeta = ZETAS.z[k--];
            for (int j = start; j < start + len; j++) {
                int16_t t = c[j];
                c[j] = barrett((int16_t)(t + c[j + len]));
                c[j + len] = fqmul(zeta, (int16_t)(c[j + len] - t));
            }
        }
    }
    return k;
}

#endif
