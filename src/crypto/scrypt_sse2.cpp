// scrypt's ROMix with SSE2 Salsa20/8. Each 64-byte sub-block is kept in a
// diagonal order for the whole computation, so that the four quarter-rounds
// of a column or row round run in the four lanes of one register:
//   lanes of row 0: x0  x5  x10 x15
//   lanes of row 1: x4  x9  x14 x3
//   lanes of row 2: x8  x13 x2  x7
//   lanes of row 3: x12 x1  x6  x11
// BlockMix only XORs and adds whole sub-blocks, which commutes with this
// fixed permutation, and Integerify reads x0, which does not move; the
// block is permuted on entry and restored on exit. scryptromix is the
// reference this variant is tested against.
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"

#if defined(__x86_64__) && defined(__SSE2__)

#include <emmintrin.h>

namespace {

// Position i of the diagonal order holds word perm[i] of the sub-block.
const int perm[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

void permute(uint32_t *b, size_t subblocks)
{
    for (size_t s = 0; s < subblocks; s++, b += 16) {
        uint32_t t[16];
        for (int i = 0; i < 16; i++)
            t[i] = b[perm[i]];
        memcpy(b, t, 64);
        wipe(t, sizeof t);
    }
}

void unpermute(uint32_t *b, size_t subblocks)
{
    for (size_t s = 0; s < subblocks; s++, b += 16) {
        uint32_t t[16];
        for (int i = 0; i < 16; i++)
            t[perm[i]] = b[i];
        memcpy(b, t, 64);
        wipe(t, sizeof t);
    }
}

template <int n>
inline __m128i rotl(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// One quarter-round in every lane: b ^= (a+d)<<<7, c ^= (b+a)<<<9,
// d ^= (c+b)<<<13, a ^= (d+c)<<<18.
inline void quarter(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    b = _mm_xor_si128(b, rotl<7>(_mm_add_epi32(a, d)));
    c = _mm_xor_si128(c, rotl<9>(_mm_add_epi32(b, a)));
    d = _mm_xor_si128(d, rotl<13>(_mm_add_epi32(c, b)));
    a = _mm_xor_si128(a, rotl<18>(_mm_add_epi32(d, c)));
}

// x = Salsa20/8(x) on the four diagonal rows.
inline void salsa208(__m128i x[4])
{
    __m128i a = x[0], b = x[1], c = x[2], d = x[3];
    for (int i = 0; i < 4; i++) {
        // Columns: (x0 x4 x8 x12), (x5 x9 x13 x1), ... lane by lane.
        quarter(a, b, c, d);
        // Rows: (x0 x1 x2 x3), (x5 x6 x7 x4), ...: rotate the other rows'
        // lanes into place, run, and rotate them back.
        __m128i rb = _mm_shuffle_epi32(d, 0x39), rc = _mm_shuffle_epi32(c, 0x4E),
                rd = _mm_shuffle_epi32(b, 0x93);
        quarter(a, rb, rc, rd);
        d = _mm_shuffle_epi32(rb, 0x93);
        c = _mm_shuffle_epi32(rc, 0x4E);
        b = _mm_shuffle_epi32(rd, 0x39);
    }
    x[0] = _mm_add_epi32(x[0], a);
    x[1] = _mm_add_epi32(x[1], b);
    x[2] = _mm_add_epi32(x[2], c);
    x[3] = _mm_add_epi32(x[3], d);
}

inline __m128i load(const uint32_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint32_t *p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i *>(p), v); }

// out = BlockMix(in XOR w), as in the portable code, on aligned blocks.
template <bool withw>
void blockmix(uint32_t *out, const uint32_t *in, const uint32_t *w, uint32_t r)
{
    __m128i x[4];
    size_t last = (size_t)(2 * r - 1) * 16;
    for (int k = 0; k < 4; k++) {
        x[k] = load(in + last + 4 * k);
        if (withw)
            x[k] = _mm_xor_si128(x[k], load(w + last + 4 * k));
    }
    for (uint32_t i = 0; i < 2 * r; i++) {
        const uint32_t *a = in + (size_t)i * 16;
        for (int k = 0; k < 4; k++) {
            x[k] = _mm_xor_si128(x[k], load(a + 4 * k));
            if (withw)
                x[k] = _mm_xor_si128(x[k], load(w + (size_t)i * 16 + 4 * k));
        }
        salsa208(x);
        uint32_t *o = out + ((size_t)(i >> 1) + (i & 1) * (size_t)r) * 16;
        for (int k = 0; k < 4; k++)
            store(o + 4 * k, x[k]);
    }
}

void romix_sse2(uint32_t *x, uint32_t *t, uint32_t *v, uint32_t N, uint32_t r)
{
    size_t words = (size_t)32 * r;
    permute(x, 2 * r);
    memcpy(v, x, words * 4);
    uint32_t *vj = v;
    for (uint32_t j = 1; j < N; j++, vj += words)
        blockmix<false>(vj + words, vj, nullptr, r);
    blockmix<false>(x, vj, nullptr, r);
    // Integerify: word 0 of the last sub-block, which the order keeps first.
    size_t last = (size_t)(2 * r - 1) * 16;
    for (uint32_t n = N / 2; n > 0; n--) {
        blockmix<true>(t, x, v + (x[last] & (N - 1)) * words, r);
        blockmix<true>(x, t, v + (t[last] & (N - 1)) * words, r);
    }
    unpermute(x, 2 * r);
}

}  // namespace

romixfn scryptromix_sse2() { return romix_sse2; }

#else

romixfn scryptromix_sse2() { return nullptr; }

#endif
