// X25519 (RFC 7748): the Montgomery ladder on Curve25519 over the field of
// p = 2^255 - 19, u-coordinates only, with the portable field arithmetic
// (x25519_mulx.cpp has the variant for CPUs with BMI2 and ADX).
//
// Constant time with respect to the scalar and the point: the ladder always
// runs 255 steps, the swaps are mask-based, the inversion is a fixed chain
// and no table is indexed by secret data. Every temporary that held
// secret-dependent data is wiped before returning.
#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "crypto/variants.h"
#include "crypto/x25519ladder.h"
#include "runtime/runtime.h"

const uint8_t curve25519basepoint[32] = {9};

/// Field arithmetic ///

// An element of GF(2^255 - 19) in ten signed limbs of alternating width
// 26, 25, 26, ... bits; limb i weighs 2^ceil(25.5 i). Limbs may be negative
// and unreduced between operations; only fetobytes gives canonical form.
//
// Bounds. "Carried" means |limb| <= 2^25 for 26-bit limbs and a little over
// 2^24 for 25-bit limbs (what fecarry leaves). The sum or difference of two
// carried elements has limbs up to about 2^26 / 2^25; femul and fesq accept
// such inputs: their widest column (ten products, factors up to 76) stays
// below 2^61, far from signed 64-bit overflow. Every multiplication carries
// its result, so the ladder never adds more than two carried elements
// before the next multiplication.
typedef int32_t fe[10];

// The carry chain must be inlined into each multiplication so that its
// column array lives in registers rather than on the stack.
#if defined(__GNUC__)
#define FEINLINE inline __attribute__((always_inline))
#else
#define FEINLINE inline
#endif

// Centred carry out of limb i of a 64-bit column vector: the carry is the
// rounded quotient, so the limb ends in [-2^25, 2^25) or [-2^24, 2^24).
// The carry out of limb 9 weighs 2^255 and re-enters limb 0 times 19.
// Multiplication instead of a left shift: the carry may be negative.
static FEINLINE void carry(int64_t h[10], int i)
{
    const int w = (i & 1) ? 25 : 26;
    int64_t c = (h[i] + ((int64_t)1 << (w - 1))) >> w;
    h[i] -= c * ((int64_t)1 << w);
    if (i == 9)
        h[0] += 19 * c;
    else
        h[i + 1] += c;
}

// Reduces 64-bit columns to carried limbs in place. Two interleaved chains
// (from limb 0 and from limb 4) shorten the dependency path; limbs 1 and 5
// take a last small carry and end slightly above 2^24.
static FEINLINE void fereduce(int64_t h[10])
{
    carry(h, 0); carry(h, 4);
    carry(h, 1); carry(h, 5);
    carry(h, 2); carry(h, 6);
    carry(h, 3); carry(h, 7);
    carry(h, 4); carry(h, 8);
    carry(h, 9);
    carry(h, 0);
}

static FEINLINE void fecarry(fe out, int64_t h[10])
{
    fereduce(h);
    for (int i = 0; i < 10; i++)
        out[i] = (int32_t)h[i];
}

static void fecopy(fe h, const fe f)
{
    for (int i = 0; i < 10; i++)
        h[i] = f[i];
}

static void feone(fe h)
{
    h[0] = 1;
    for (int i = 1; i < 10; i++)
        h[i] = 0;
}

static void fezero(fe h)
{
    for (int i = 0; i < 10; i++)
        h[i] = 0;
}

// No carry: callers only add or subtract carried elements.
static void feadd(fe h, const fe f, const fe g)
{
    for (int i = 0; i < 10; i++)
        h[i] = f[i] + g[i];
}

static void fesub(fe h, const fe f, const fe g)
{
    for (int i = 0; i < 10; i++)
        h[i] = f[i] - g[i];
}

// h = f * g. Two odd-indexed limbs multiply to one bit more than their
// target limb's weight, so their product is doubled (the _2 operands);
// products of weight 2^255 and above fold back times 19 (the _19 operands).
// h may alias f or g.
static void femul(fe h, const fe f, const fe g)
{
    int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
    int64_t f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
    int64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
    int64_t g5 = g[5], g6 = g[6], g7 = g[7], g8 = g[8], g9 = g[9];
    int64_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
    int64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    int64_t g5_19 = 19 * g5, g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8;
    int64_t g9_19 = 19 * g9;

    int64_t t[10];
    t[0] = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 +
           f5_2 * g5_19 + f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
    t[1] = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 +
           f5 * g6_19 + f6 * g5_19 + f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
    t[2] = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 +
           f5_2 * g7_19 + f6 * g6_19 + f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
    t[3] = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 +
           f5 * g8_19 + f6 * g7_19 + f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
    t[4] = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 +
           f5_2 * g9_19 + f6 * g8_19 + f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
    t[5] = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 +
           f5 * g0 + f6 * g9_19 + f7 * g8_19 + f8 * g7_19 + f9 * g6_19;
    t[6] = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 +
           f5_2 * g1 + f6 * g0 + f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
    t[7] = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 +
           f5 * g2 + f6 * g1 + f7 * g0 + f8 * g9_19 + f9 * g8_19;
    t[8] = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 +
           f5_2 * g3 + f6 * g2 + f7_2 * g1 + f8 * g0 + f9_2 * g9_19;
    t[9] = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 +
           f5 * g4 + f6 * g3 + f7 * g2 + f8 * g1 + f9 * g0;
    fecarry(h, t);
    wipe(t, sizeof t);
}

// h = f^2: femul with the symmetric products merged (cross terms doubled).
static void fesq(fe h, const fe f)
{
    int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
    int64_t f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
    int64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4;
    int64_t f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7, f8_2 = 2 * f8, f9_2 = 2 * f9;
    int64_t f5_19 = 19 * f5, f6_19 = 19 * f6, f7_19 = 19 * f7, f8_19 = 19 * f8;
    int64_t f9_19 = 19 * f9, f7_38 = 38 * f7, f9_38 = 38 * f9;

    int64_t t[10];
    t[0] = f0 * f0 + f1_2 * f9_38 + f2_2 * f8_19 + f3_2 * f7_38 + f4_2 * f6_19 + f5_2 * f5_19;
    t[1] = f0_2 * f1 + f2_2 * f9_19 + f3_2 * f8_19 + f4_2 * f7_19 + f5_2 * f6_19;
    t[2] = f0_2 * f2 + f1_2 * f1 + f3_2 * f9_38 + f4_2 * f8_19 + f5_2 * f7_38 + f6 * f6_19;
    t[3] = f0_2 * f3 + f1_2 * f2 + f4_2 * f9_19 + f5_2 * f8_19 + f6_2 * f7_19;
    t[4] = f0_2 * f4 + f1_2 * f3_2 + f2 * f2 + f5_2 * f9_38 + f6_2 * f8_19 + f7_2 * f7_19;
    t[5] = f0_2 * f5 + f1_2 * f4 + f2_2 * f3 + f6_2 * f9_19 + f7_2 * f8_19;
    t[6] = f0_2 * f6 + f1_2 * f5_2 + f2_2 * f4 + f3_2 * f3 + f7_2 * f9_38 + f8 * f8_19;
    t[7] = f0_2 * f7 + f1_2 * f6 + f2_2 * f5 + f3_2 * f4 + f8_2 * f9_19;
    t[8] = f0_2 * f8 + f1_2 * f7_2 + f2_2 * f6 + f3_2 * f5_2 + f4 * f4 + f9_2 * f9_19;
    t[9] = f0_2 * f9 + f1_2 * f8 + f2_2 * f7 + f3_2 * f6 + f4_2 * f5;
    fecarry(h, t);
    wipe(t, sizeof t);
}

// h = 121666 f, the ladder constant (A + 2) / 4 with A = 486662.
static void femul121666(fe h, const fe f)
{
    int64_t t[10];
    for (int i = 0; i < 10; i++)
        t[i] = (int64_t)f[i] * 121666;
    fecarry(h, t);
    wipe(t, sizeof t);
}

// Exchanges f and g when swap is 1, leaves them when it is 0, without a
// branch. The empty asm hides the mask's origin from the optimiser, which
// could otherwise notice that it is 0 or -1 and turn the exchange back into
// a secret-dependent branch.
static void fecswap(fe f, fe g, uint32_t swap)
{
    int32_t mask = -(int32_t)swap;
#if defined(__GNUC__)
    __asm__("" : "+r"(mask));
#endif
    for (int i = 0; i < 10; i++) {
        int32_t x = mask & (f[i] ^ g[i]);
        f[i] ^= x;
        g[i] ^= x;
    }
}

// Reads 32 bytes little-endian, ignoring bit 255 (RFC 7748 section 5).
// Values from p to 2^255 - 1 are kept as they are and act as their residue.
// Limb i starts at bit ceil(25.5 i); each fits in one unaligned 32-bit load.
static void fefrombytes(fe h, const uint8_t s[32])
{
    static const int start[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
    int64_t t[10];
    for (int i = 0; i < 10; i++) {
        uint32_t mask = (i & 1) ? 0x1ffffff : 0x3ffffff;
        t[i] = (load32_le(s + start[i] / 8) >> (start[i] % 8)) & mask;
    }
    fecarry(h, t);
    wipe(t, sizeof t);
}

// Writes the canonical encoding (the residue in [0, p)) of a carried
// element, or of a sum or difference of two.
static void fetobytes(uint8_t s[32], const fe f)
{
    int64_t t[10];
    for (int i = 0; i < 10; i++)
        t[i] = f[i];
    fereduce(t);

    // q = floor(f / p), here -1, 0 or 1. With f = q p + r, 0 <= r < p,
    // rounding 19 t9 / 2^25 gives 19 q + k with 0 <= k <= 19, so
    // f + 19 q + k = q 2^255 + (r + k) with 0 <= r + k < 2^255; rippling
    // that through the limbs divides it by 2^255 exactly, leaving q.
    int64_t q = (19 * t[9] + ((int64_t)1 << 24)) >> 25;
    for (int i = 0; i < 10; i++)
        q = (t[i] + q) >> ((i & 1) ? 25 : 26);

    // f - q p = f + 19 q - q 2^255: add 19 q, then carry with floor
    // division so that every limb lands in [0, 2^width); the carry out of
    // limb 9 is the q 2^255 being dropped.
    t[0] += 19 * q;
    for (int i = 0; i < 9; i++) {
        const int w = (i & 1) ? 25 : 26;
        t[i + 1] += t[i] >> w;
        t[i] &= ((int64_t)1 << w) - 1;
    }
    t[9] &= ((int64_t)1 << 25) - 1;

    // Pack the 255 bits little-endian; bit 255 stays zero.
    uint64_t acc = 0;
    int bits = 0, n = 0;
    for (int i = 0; i < 10; i++) {
        acc |= (uint64_t)t[i] << bits;
        bits += (i & 1) ? 25 : 26;
        while (bits >= 8) {
            s[n++] = (uint8_t)acc;
            acc >>= 8;
            bits -= 8;
        }
    }
    s[31] = (uint8_t)acc;
    wipe(t, sizeof t);
    wipe(&acc, sizeof acc);
    wipe(&q, sizeof q);
}

/// X25519 ///

void trim_scalar(uint8_t out[32], const uint8_t in[32])
{
    for (int i = 0; i < 32; i++)
        out[i] = in[i];
    out[0] &= 248;
    out[31] &= 127;
    out[31] |= 64;
}

namespace {

// The field operations the ladder (x25519ladder.h) takes, in ten limbs.
struct fe25 {
    typedef int32_t fe[10];
    static void frombytes(fe h, const uint8_t s[32]) { fefrombytes(h, s); }
    static void tobytes(uint8_t s[32], const fe f) { fetobytes(s, f); }
    static void one(fe h) { feone(h); }
    static void zero(fe h) { fezero(h); }
    static void copy(fe h, const fe f) { fecopy(h, f); }
    static void add(fe h, const fe f, const fe g) { feadd(h, f, g); }
    static void sub(fe h, const fe f, const fe g) { fesub(h, f, g); }
    static void mul(fe h, const fe f, const fe g) { femul(h, f, g); }
    static void sq(fe h, const fe f) { fesq(h, f); }
    static void mul121666(fe h, const fe f) { femul121666(h, f); }
    static void cswap(fe f, fe g, uint32_t swap) { fecswap(f, g, swap); }
};

}  // namespace

int x25519scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32])
{
    return x25519ladder<fe25>(out, scalar, point);
}

// The ladder's spill slots hold secret field elements: cleared below.
int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32])
{
    int r = cryptovariant_active()->x25519(out, scalar, point);
    wipestack();
    return r;
}

int x25519pub(uint8_t out[32], const uint8_t secret[32])
{
    return x25519(out, secret, curve25519basepoint);
}
