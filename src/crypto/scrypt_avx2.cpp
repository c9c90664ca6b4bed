// scrypt's BlockMix with Salsa20/8 running four quarter rounds at once:
// a block in the diagonal order of salsa20.h is four 128-bit rows, a
// column round is one quarter round on the four rows, and the row round
// is the same after the rows are turned by one, two and three words.
// Compiled for AVX2 through function attributes only (three-operand
// forms of the 128-bit instructions); scryptblockmix_avx2() hands it out
// only when the CPU has AVX2. The portable scryptblockmix is the reference
// it is tested against. scrypt reads its table at secret indices by
// design; this code adds no other dependence on the data.
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

template <int n> AVX2 inline __m128i rotl(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// b ^= (a + d) <<< 7, c ^= (b + a) <<< 9, d ^= (c + b) <<< 13,
// a ^= (d + c) <<< 18, on four quarter rounds at once.
AVX2 inline void quarter(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    b = _mm_xor_si128(b, rotl<7>(_mm_add_epi32(a, d)));
    c = _mm_xor_si128(c, rotl<9>(_mm_add_epi32(b, a)));
    d = _mm_xor_si128(d, rotl<13>(_mm_add_epi32(c, b)));
    a = _mm_xor_si128(a, rotl<18>(_mm_add_epi32(d, c)));
}

// x = Salsa20/8(x) on the four rows of a block in diagonal order.
AVX2 inline void salsa208(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3)
{
    __m128i a = x0, b = x1, c = x2, d = x3;
    for (int i = 0; i < 4; i++) {
        // Columns: (x0, x4, x8, x12), (x5, x9, x13, x1), ... are the lanes
        // of a, b, c, d.
        quarter(a, b, c, d);
        // Rows: (x0, x1, x2, x3), (x5, x6, x7, x4), ... are the lanes of a
        // and of d, c, b turned by one, two and three words.
        __m128i rb = _mm_shuffle_epi32(d, 0x39), rc = _mm_shuffle_epi32(c, 0x4e),
                rd = _mm_shuffle_epi32(b, 0x93);
        quarter(a, rb, rc, rd);
        d = _mm_shuffle_epi32(rb, 0x93);
        c = _mm_shuffle_epi32(rc, 0x4e);
        b = _mm_shuffle_epi32(rd, 0x39);
    }
    x0 = _mm_add_epi32(x0, a);
    x1 = _mm_add_epi32(x1, b);
    x2 = _mm_add_epi32(x2, c);
    x3 = _mm_add_epi32(x3, d);
}

AVX2 inline __m128i load(const uint32_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

AVX2 inline void store(uint32_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

AVX2 void blockmix_avx2(uint32_t *out, const uint32_t *in, const uint32_t *w, uint32_t r)
{
    const uint32_t *last = in + (size_t)(2 * r - 1) * 16;
    __m128i x0 = load(last), x1 = load(last + 4), x2 = load(last + 8), x3 = load(last + 12);
    if (w) {
        const uint32_t *wl = w + (size_t)(2 * r - 1) * 16;
        x0 = _mm_xor_si128(x0, load(wl));
        x1 = _mm_xor_si128(x1, load(wl + 4));
        x2 = _mm_xor_si128(x2, load(wl + 8));
        x3 = _mm_xor_si128(x3, load(wl + 12));
    }
    for (uint32_t i = 0; i < 2 * r; i++) {
        const uint32_t *a = in + (size_t)i * 16;
        __m128i t0 = load(a), t1 = load(a + 4), t2 = load(a + 8), t3 = load(a + 12);
        if (w) {
            const uint32_t *b = w + (size_t)i * 16;
            t0 = _mm_xor_si128(t0, load(b));
            t1 = _mm_xor_si128(t1, load(b + 4));
            t2 = _mm_xor_si128(t2, load(b + 8));
            t3 = _mm_xor_si128(t3, load(b + 12));
        }
        x0 = _mm_xor_si128(x0, t0);
        x1 = _mm_xor_si128(x1, t1);
        x2 = _mm_xor_si128(x2, t2);
        x3 = _mm_xor_si128(x3, t3);
        salsa208(x0, x1, x2, x3);
        // Even results fill the first half of out in order, odd the second.
        uint32_t *o = out + ((size_t)(i >> 1) + (i & 1) * (size_t)r) * 16;
        store(o, x0);
        store(o + 4, x1);
        store(o + 8, x2);
        store(o + 12, x3);
    }
    _mm256_zeroall();
}

}  // namespace

scryptmixfn scryptblockmix_avx2() { return TW_CPU_HAS("avx2") ? blockmix_avx2 : nullptr; }

#else

scryptmixfn scryptblockmix_avx2() { return nullptr; }

#endif
