// ML-KEM-768 (FIPS 203): the K-PKE scheme over R_q = Z_q[X]/(X^256 + 1),
// q = 3329, with rank k = 3, eta1 = eta2 = 2, du = 10, dv = 4, and the
// Fujisaki-Okamoto transform with implicit rejection around it.
//
// Coefficients are int16_t. Products are reduced by Montgomery reduction
// (R = 2^16), sums by Barrett reduction, and compression divides by q with
// a multiply and shift, so no secret value meets a branch, an index or a
// division. The only data-dependent branches are in the rejection sampling
// of the matrix, whose seed rho is public (the last 32 bytes of ek).
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ct.h"
#include "crypto/loadstore.h"
#include "crypto/mlkemntt.h"
#include "crypto/variants.h"
#include "runtime/runtime.h"

namespace {

constexpr int POLYBYTES = 384;                 // 256 coefficients of 12 bits
constexpr int VECBYTES = 3 * POLYBYTES;        // 1152, ByteEncode_12 of a vector
constexpr int EKBYTES = VECBYTES + 32;         // 1184
constexpr int UBYTES = 3 * 320;                // 960, the compressed u (du = 10)
constexpr int CTBYTES = UBYTES + 128;          // 1088, then v (dv = 4)

struct poly {
    int16_t c[256];
};

/// NTT ///

// The NTT and its inverse of mlkemntt.h, through the set in use.
inline void ntt(poly *p) { cryptovariant_active()->mlkemntt(p->c); }
inline void invntt(poly *p) { cryptovariant_active()->mlkeminvntt(p->c); }

// r = sum over j of a[j] * b[j] in the NTT domain (MultiplyNTTs,
// Algorithm 11, with BaseCaseMultiply), times 2^-16. The coefficients of a
// must be below 2^12 and those of b at most (q - 1)/2 in absolute value
// (as ntt leaves them); the three-term sums then stay within montreduce's
// range with room to spare.
void basemulacc(poly *r, const poly a[3], const poly b[3])
{
    for (int i = 0; i < 128; i++) {
        const int16_t g = ZETAS.g[i];
        int32_t c0 = 0, c1 = 0;
        for (int j = 0; j < 3; j++) {
            int16_t a0 = a[j].c[2 * i], a1 = a[j].c[2 * i + 1];
            int16_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
            c0 += (int32_t)a0 * b0 + (int32_t)fqmul(a1, b1) * g;
            c1 += (int32_t)a0 * b1 + (int32_t)a1 * b0;
        }
        r->c[2 * i] = montreduce(c0);
        r->c[2 * i + 1] = montreduce(c1);
    }
}

/// Sampling ///

// SampleNTT's rejection step (Algorithm 7) over one SHAKE128 block: the
// 12-bit candidates below q go to p from coefficient n on, until it has
// 256. Returns the new count. Branches on the XOF output, which depends on
// public data only.
int rejection(poly *p, int n, const uint8_t buf[168])
{
    for (int i = 0; i < 168 && n < 256; i += 3) {
        int16_t d1 = (int16_t)(buf[i] | ((buf[i + 1] & 15) << 8));
        int16_t d2 = (int16_t)((buf[i + 1] >> 4) | (buf[i + 2] << 4));
        if (d1 < Q)
            p->c[n++] = d1;
        if (d2 < Q && n < 256)
            p->c[n++] = d2;
    }
    return n;
}

// Row i of the matrix A (FIPS 203 indexes A[i, j] by SHAKE128(rho || j ||
// i)), or row i of its transpose: SampleNTT (Algorithm 7) for the three
// entries at once, each in one of four Keccak states that the set's
// four-way permutation runs side by side (the fourth idle). Not inlined,
// so that the constant-time check can name it: the rejection branches on
// XOF output of the public seed rho (the last 32 bytes of ek).
__attribute__((noinline)) void samplentt(poly row[3], const uint8_t rho[32], int i,
                                         bool transposed)
{
    // Lane k of state j at s[4 k + j]. The input rho || x || y and the
    // SHAKE128 padding fit the first block (168 bytes, 21 lanes): x and y
    // are bytes 32 and 33, the domain bits byte 34, the final bit ends
    // byte 167.
    uint64_t s[100] = {0};
    for (int j = 0; j < 3; j++) {
        uint8_t x = (uint8_t)(transposed ? i : j), y = (uint8_t)(transposed ? j : i);
        for (int k = 0; k < 4; k++)
            s[4 * k + j] = load64_le(rho + 8 * k);
        s[16 + j] = x | (uint64_t)y << 8 | (uint64_t)0x1f << 16;
        s[80 + j] = (uint64_t)0x80 << 56;
    }
    keccakx4fn permute = cryptovariant_active()->keccakx4;
    int n[3] = {0, 0, 0};
    uint8_t buf[168];
    while (n[0] < 256 || n[1] < 256 || n[2] < 256) {
        permute(s);
        for (int j = 0; j < 3; j++) {
            for (int k = 0; k < 21; k++)
                store64_le(buf + 8 * k, s[4 * k + j]);
            n[j] = rejection(&row[j], n[j], buf);
        }
    }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)) (Algorithm 8): each coefficient is
// the sum of two bits minus the sum of the next two, in [-2, 2]. The pair
// sums of a 32-bit word are formed all at once.
void cbd2(poly *p, const uint8_t seed[32], uint8_t nonce)
{
    uint8_t in[33], buf[128];
    memcpy(in, seed, 32);
    in[32] = nonce;
    shake256(buf, sizeof buf, in, sizeof in);
    for (int i = 0; i < 32; i++) {
        uint32_t t = load32_le(buf + 4 * i);
        uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
        for (int j = 0; j < 8; j++) {
            int16_t a = (int16_t)((d >> (4 * j)) & 3);
            int16_t b = (int16_t)((d >> (4 * j + 2)) & 3);
            p->c[8 * i + j] = (int16_t)(a - b);
        }
    }
    wipe(in, sizeof in);
    wipe(buf, sizeof buf);
}

/// Encoding and compression ///

// ByteEncode_12 of coefficients in [0, q).
void encode12(uint8_t r[384], const poly *p)
{
    for (int i = 0; i < 128; i++) {
        uint16_t a = (uint16_t)p->c[2 * i], b = (uint16_t)p->c[2 * i + 1];
        r[3 * i] = (uint8_t)a;
        r[3 * i + 1] = (uint8_t)((a >> 8) | (b << 4));
        r[3 * i + 2] = (uint8_t)(b >> 4);
    }
}

// ByteDecode_12 without the reduction mod q: values in [0, 4096).
void decode12(poly *p, const uint8_t r[384])
{
    for (int i = 0; i < 128; i++) {
        p->c[2 * i] = (int16_t)(r[3 * i] | ((r[3 * i + 1] & 15) << 8));
        p->c[2 * i + 1] = (int16_t)((r[3 * i + 1] >> 4) | (r[3 * i + 2] << 4));
    }
}

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q) and d <= 11.
// round(n / q) is floor((n + (q - 1)/2) / q) because q is odd, and the
// division is a multiply by ceil(2^32 / q) and a shift, exact for every
// numerator below 2^23.
inline uint32_t compress(int16_t x, int d)
{
    constexpr uint64_t QRECIP = ((uint64_t)1 << 32) / Q + 1;
    uint64_t n = ((uint64_t)(uint16_t)x << d) + (Q - 1) / 2;
    return (uint32_t)((n * QRECIP) >> 32) & ((1u << d) - 1);
}

// Decompress_d(y) = round(q y / 2^d), halves rounded up.
inline int16_t decompress(uint32_t y, int d)
{
    return (int16_t)((y * Q + (1u << (d - 1))) >> d);
}

// ByteEncode_10(Compress_10(p)) for coefficients in [0, q).
void compress10(uint8_t r[320], const poly *p)
{
    for (int i = 0; i < 64; i++) {
        uint32_t t[4];
        for (int j = 0; j < 4; j++)
            t[j] = compress(p->c[4 * i + j], 10);
        r[5 * i] = (uint8_t)t[0];
        r[5 * i + 1] = (uint8_t)((t[0] >> 8) | (t[1] << 2));
        r[5 * i + 2] = (uint8_t)((t[1] >> 6) | (t[2] << 4));
        r[5 * i + 3] = (uint8_t)((t[2] >> 4) | (t[3] << 6));
        r[5 * i + 4] = (uint8_t)(t[3] >> 2);
    }
}

// Decompress_10(ByteDecode_10(r)).
void decompress10(poly *p, const uint8_t r[320])
{
    for (int i = 0; i < 64; i++) {
        const uint8_t *s = r + 5 * i;
        uint32_t t[4] = {
            s[0] | ((uint32_t)(s[1] & 3) << 8),
            (uint32_t)(s[1] >> 2) | ((uint32_t)(s[2] & 15) << 6),
            (uint32_t)(s[2] >> 4) | ((uint32_t)(s[3] & 63) << 4),
            (uint32_t)(s[3] >> 6) | ((uint32_t)s[4] << 2),
        };
        for (int j = 0; j < 4; j++)
            p->c[4 * i + j] = decompress(t[j], 10);
    }
}

// ByteEncode_4(Compress_4(p)) for coefficients in [0, q).
void compress4(uint8_t r[128], const poly *p)
{
    for (int i = 0; i < 128; i++)
        r[i] = (uint8_t)(compress(p->c[2 * i], 4) | (compress(p->c[2 * i + 1], 4) << 4));
}

// Decompress_4(ByteDecode_4(r)).
void decompress4(poly *p, const uint8_t r[128])
{
    for (int i = 0; i < 128; i++) {
        p->c[2 * i] = decompress(r[i] & 15, 4);
        p->c[2 * i + 1] = decompress(r[i] >> 4, 4);
    }
}

// ByteEncode_1(Compress_1(p)) for coefficients in [0, q): the message.
void compress1(uint8_t m[32], const poly *p)
{
    for (int i = 0; i < 32; i++) {
        uint32_t b = 0;
        for (int j = 0; j < 8; j++)
            b |= compress(p->c[8 * i + j], 1) << j;
        m[i] = (uint8_t)b;
    }
}

// p += Decompress_1(ByteDecode_1(m)): adds (q + 1)/2 where a message bit
// is set, through a mask.
void addmessage(poly *p, const uint8_t m[32])
{
    for (int i = 0; i < 256; i++) {
        int16_t bit = (int16_t)((m[i / 8] >> (i % 8)) & 1);
        p->c[i] = (int16_t)(p->c[i] + ((-bit) & ((Q + 1) / 2)));
    }
}

/// K-PKE ///

// K-PKE.KeyGen (Algorithm 13): ek and the encoded secret vector from
// (rho, sigma) = G(d || k), which the caller computes.
void kpkekeygen(uint8_t ek[1184], uint8_t dkpke[1152], const uint8_t rhosigma[64])
{
    poly s[3], e, a[3], t;
    const uint8_t *rho = rhosigma, *sigma = rhosigma + 32;

    for (int i = 0; i < 3; i++) {
        cbd2(&s[i], sigma, (uint8_t)i);
        ntt(&s[i]);
    }
    for (int i = 0; i < 3; i++) {
        samplentt(a, rho, i, false);
        basemulacc(&t, a, s);
        cbd2(&e, sigma, (uint8_t)(3 + i));
        ntt(&e);
        // t = A s + e; fqmul by 2^32 mod q takes A s out of Montgomery form.
        constexpr int16_t R2 = (int16_t)(((int64_t)1 << 32) % Q);
        for (int c = 0; c < 256; c++)
            t.c[c] = freeze((int16_t)(fqmul(t.c[c], R2) + e.c[c]));
        encode12(ek + POLYBYTES * i, &t);
    }
    memcpy(ek + VECBYTES, rho, 32);
    for (int i = 0; i < 3; i++) {
        for (int c = 0; c < 256; c++)
            s[i].c[c] = freeze(s[i].c[c]);
        encode12(dkpke + POLYBYTES * i, &s[i]);
    }

    wipe(s, sizeof s);
    wipe(&e, sizeof e);
    wipe(&t, sizeof t);
}

// K-PKE.Encrypt (Algorithm 14) of the message m with randomness r.
void kpkeencrypt(uint8_t ct[1088], const uint8_t ek[1184], const uint8_t m[32],
                 const uint8_t r[32])
{
    poly tt[3], y[3], a[3], u, e;
    const uint8_t *rho = ek + VECBYTES;

    for (int i = 0; i < 3; i++) {
        cbd2(&y[i], r, (uint8_t)i);
        ntt(&y[i]);
    }
    // u = NTT^-1(A^T y) + e1, row by row.
    for (int i = 0; i < 3; i++) {
        samplentt(a, rho, i, true);
        basemulacc(&u, a, y);
        invntt(&u);
        cbd2(&e, r, (uint8_t)(3 + i));
        for (int c = 0; c < 256; c++)
            u.c[c] = freeze((int16_t)(u.c[c] + e.c[c]));
        compress10(ct + 320 * i, &u);
    }
    // v = NTT^-1(t^T y) + e2 + Decompress_1(m).
    for (int i = 0; i < 3; i++)
        decode12(&tt[i], ek + POLYBYTES * i);
    basemulacc(&u, tt, y);
    invntt(&u);
    cbd2(&e, r, 6);
    for (int c = 0; c < 256; c++)
        u.c[c] = (int16_t)(u.c[c] + e.c[c]);
    addmessage(&u, m);
    for (int c = 0; c < 256; c++)
        u.c[c] = freeze(u.c[c]);
    compress4(ct + UBYTES, &u);

    wipe(y, sizeof y);
    wipe(&u, sizeof u);
    wipe(&e, sizeof e);
}

// K-PKE.Decrypt (Algorithm 15): m = Compress_1(v - NTT^-1(s^T NTT(u))).
void kpkedecrypt(uint8_t m[32], const uint8_t dkpke[1152], const uint8_t ct[1088])
{
    poly u[3], s[3], w, v;
    for (int i = 0; i < 3; i++) {
        decompress10(&u[i], ct + 320 * i);
        ntt(&u[i]);
        decode12(&s[i], dkpke + POLYBYTES * i);
    }
    basemulacc(&w, s, u);
    invntt(&w);
    decompress4(&v, ct + UBYTES);
    for (int c = 0; c < 256; c++)
        w.c[c] = freeze((int16_t)(v.c[c] - w.c[c]));
    compress1(m, &w);

    wipe(u, sizeof u);
    wipe(s, sizeof s);
    wipe(&w, sizeof w);
}

}  // namespace

void mlkemntt(int16_t c[256])
{
    nttlayers(c, 128, 2, 1);
    for (int i = 0; i < 256; i++)
        c[i] = barrett(c[i]);
}

void mlkeminvntt(int16_t c[256])
{
    invnttlayers(c, 2, 128, 127);
    for (int i = 0; i < 256; i++)
        c[i] = fqmul(c[i], INVNTT_F);
}

/// ML-KEM ///

// ML-KEM.KeyGen_internal (Algorithm 16): dk = dk_PKE || ek || H(ek) || z.
void mlkem768keygen(uint8_t ek[1184], uint8_t dk[2400], const uint8_t d[32], const uint8_t z[32])
{
    // (rho, sigma) = G(d || k): the rank byte separates the parameter sets.
    uint8_t g[33], rhosigma[64];
    memcpy(g, d, 32);
    g[32] = 3;
    sha3_512(rhosigma, g, sizeof g);
    kpkekeygen(ek, dk, rhosigma);
    memcpy(dk + VECBYTES, ek, EKBYTES);
    sha3_256(dk + VECBYTES + EKBYTES, ek, EKBYTES);
    memcpy(dk + VECBYTES + EKBYTES + 32, z, 32);
    wipe(g, sizeof g);
    wipe(rhosigma, sizeof rhosigma);
}

int mlkem768checkek(const uint8_t *ek, size_t eklen)
{
    if (eklen != EKBYTES)
        return -1;
    // ByteEncode_12(ByteDecode_12(ek)) == ek exactly when every 12-bit
    // value is already reduced.
    uint32_t bad = 0;
    for (int i = 0; i < VECBYTES; i += 3) {
        uint32_t a = ek[i] | ((uint32_t)(ek[i + 1] & 15) << 8);
        uint32_t b = (uint32_t)(ek[i + 1] >> 4) | ((uint32_t)ek[i + 2] << 4);
        bad |= ((Q - 1 - a) | (Q - 1 - b)) >> 31;
    }
    return bad ? -1 : 0;
}

int mlkem768encaps(uint8_t K[32], uint8_t ct[1088], const uint8_t *ek, size_t eklen,
                   const uint8_t m[32])
{
    if (mlkem768checkek(ek, eklen) != 0)
        return -1;
    // (K, r) = G(m || H(ek)).
    uint8_t mh[64], kr[64];
    memcpy(mh, m, 32);
    sha3_256(mh + 32, ek, EKBYTES);
    sha3_512(kr, mh, sizeof mh);
    kpkeencrypt(ct, ek, mh, kr + 32);
    memcpy(K, kr, 32);
    wipe(mh, sizeof mh);
    wipe(kr, sizeof kr);
    return 0;
}

int mlkem768decaps(uint8_t K[32], const uint8_t dk[2400], const uint8_t *ct, size_t ctlen)
{
    if (ctlen != CTBYTES)
        return -1;
    const uint8_t *ek = dk + VECBYTES, *h = ek + EKBYTES, *z = h + 32;
    uint8_t mh[64], kr[64], reject[32], again[CTBYTES];

    // (K', r') = G(m' || h) for the decrypted message m'.
    kpkedecrypt(mh, dk, ct);
    memcpy(mh + 32, h, 32);
    sha3_512(kr, mh, sizeof mh);
    // The implicit-rejection key J(z || c) = SHAKE256(z || c, 32).
    keccakctx j;
    shake256init(&j);
    keccakabsorb(&j, z, 32);
    keccakabsorb(&j, ct, CTBYTES);
    keccakfinal(&j);
    keccaksqueeze(&j, reject, 32);
    // Re-encrypt and keep K' only if that gives ct again, without a branch
    // or an early exit on the comparison.
    kpkeencrypt(again, ek, mh, kr + 32);
    ct_select(reject, kr, 32, ct_eqmask(ct, again, CTBYTES));
    memcpy(K, reject, 32);

    wipe(mh, sizeof mh);
    wipe(kr, sizeof kr);
    wipe(reject, sizeof reject);
    wipe(again, sizeof again);
    wipe(&j, sizeof j);
    return 0;
}
