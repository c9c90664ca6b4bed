// ML-KEM's NTT and inverse NTT with AVX2, sixteen butterflies at a time,
// with the Montgomery and Barrett reductions of mlkemntt.h done lane by
// lane with the same results (high and low halves of the 16-bit products).
// The layers whose butterflies span sixteen coefficients or more take
// whole registers; the three short ones (spans of 8, 4 and 2) run on 32
// coefficients at a time, two registers shuffled so that one holds the
// lower and the other the upper coefficient of each butterfly. Compiled for AVX2 through
// function attributes only; the getters hand the functions out only when
// the CPU has AVX2. The portable mlkemntt and mlkeminvntt are the
// reference they are tested against, bit for bit. No branch or index
// depends on the coefficients.
#include "crypto/mlkemntt.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

AVX2 inline __m256i load(const int16_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

AVX2 inline void store(int16_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// fqmul(a, b) lane by lane: (a b - t q) / 2^16 with t = a b q^-1 mod 2^16,
// as the high halves of the exact products, whose low halves agree.
AVX2 inline __m256i fqmul(__m256i a, __m256i b)
{
    const __m256i q = _mm256_set1_epi16(Q), qinv = _mm256_set1_epi16((int16_t)QINV);
    __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), qinv);
    return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, q));
}

// barrett(a) lane by lane: floor((V a + 2^25) / 2^26) is
// floor((floor(V a / 2^16) + 2^9) / 2^10).
AVX2 inline __m256i barrett(__m256i a)
{
    const __m256i v = _mm256_set1_epi16((int16_t)(((1 << 26) + Q / 2) / Q));
    const __m256i q = _mm256_set1_epi16(Q), half = _mm256_set1_epi16(1 << 9);
    __m256i t = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a, v), half), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q));
}

// The short layers. Within 32 coefficients p (the first 16) and r (the
// next 16), lane l of the shuffled pair belongs to this butterfly group
// of the whole polynomial (groups of 2 len coefficients, numbered from 0):
// chunk is the 32-coefficient block, len 8, 4 or 2.
constexpr int lanegroup(int len, int chunk, int l)
{
    int half = l / 8, pos = l % 8;
    if (len == 8)
        return 2 * chunk + half;
    if (len == 4)
        return 4 * chunk + half + 2 * (pos >= 4);
    return 8 * chunk + 4 * (pos >= 4) + 2 * half + (pos / 2) % 2;
}

// The zetas of each lane: shortzetas[chunk][layer] for the layers of span
// 8, 4 and 2 (layer 0, 1, 2). The NTT takes the groups' zetas upwards from
// index 16, 32 and 64; the inverse downwards from 31, 63 and 127.
struct shortzetatable {
    int16_t z[8][3][16];
};

constexpr shortzetatable makeshortzetas(bool inverse)
{
    shortzetatable t{};
    for (int chunk = 0; chunk < 8; chunk++) {
        for (int layer = 0; layer < 3; layer++) {
            int len = 8 >> layer, first = 128 / len;
            for (int l = 0; l < 16; l++) {
                int g = lanegroup(len, chunk, l);
                t.z[chunk][layer][l] = ZETAS.z[inverse ? 2 * first - 1 - g : first + g];
            }
        }
    }
    return t;
}

alignas(32) constexpr shortzetatable NTTZ = makeshortzetas(false), INVZ = makeshortzetas(true);

// Swaps halves between p and r: the 128-bit halves for span 8, the 64-bit
// quarters of each 128-bit lane for spans 4 and 2. Its own inverse.
template <int len>
AVX2 inline void pairs(__m256i &p, __m256i &r)
{
    __m256i x = len == 8 ? _mm256_permute2x128_si256(p, r, 0x20) : _mm256_unpacklo_epi64(p, r);
    __m256i y = len == 8 ? _mm256_permute2x128_si256(p, r, 0x31) : _mm256_unpackhi_epi64(p, r);
    p = x;
    r = y;
}

// (p, r) to (lower, upper) coefficients of the butterflies of span len,
// lanes as lanegroup numbers them; unshuffle is its inverse. For span 2,
// the 32-bit units go in the order 0, 2, 1, 3 first (again last): the
// lower pairs of both groups of four in each 128-bit lane first.
template <int len>
AVX2 inline void shuffle(__m256i &p, __m256i &r)
{
    if (len == 2) {
        p = _mm256_shuffle_epi32(p, 0xd8);
        r = _mm256_shuffle_epi32(r, 0xd8);
    }
    pairs<len>(p, r);
}

template <int len>
AVX2 inline void unshuffle(__m256i &x, __m256i &y)
{
    pairs<len>(x, y);
    if (len == 2) {
        x = _mm256_shuffle_epi32(x, 0xd8);
        y = _mm256_shuffle_epi32(y, 0xd8);
    }
}

AVX2 inline __m256i zetas(const shortzetatable &t, int chunk, int layer)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(t.z[chunk][layer]));
}

// One short layer of the NTT (Algorithm 9) on 32 coefficients.
template <int len>
AVX2 inline void nttshort(__m256i &p, __m256i &r, int chunk)
{
    shuffle<len>(p, r);
    __m256i t = fqmul(zetas(NTTZ, chunk, len == 8 ? 0 : len == 4 ? 1 : 2), r);
    r = _mm256_sub_epi16(p, t);
    p = _mm256_add_epi16(p, t);
    unshuffle<len>(p, r);
}

// One short layer of the inverse (Algorithm 10) on 32 coefficients.
template <int len>
AVX2 inline void invshort(__m256i &p, __m256i &r, int chunk)
{
    shuffle<len>(p, r);
    __m256i t = p;
    p = barrett(_mm256_add_epi16(t, r));
    r = fqmul(zetas(INVZ, chunk, len == 8 ? 0 : len == 4 ? 1 : 2), _mm256_sub_epi16(r, t));
    unshuffle<len>(p, r);
}

AVX2 void ntt_avx2(int16_t c[256])
{
    int k = 1;
    for (int len = 128; len >= 16; len >>= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const __m256i zeta = _mm256_set1_epi16(ZETAS.z[k++]);
            for (int j = start; j < start + len; j += 16) {
                __m256i a = load(c + j), t = fqmul(zeta, load(c + j + len));
                store(c + j + len, _mm256_sub_epi16(a, t));
                store(c + j, _mm256_add_epi16(a, t));
            }
        }
    }
    for (int chunk = 0; chunk < 8; chunk++) {
        __m256i p = load(c + 32 * chunk), r = load(c + 32 * chunk + 16);
        nttshort<8>(p, r, chunk);
        nttshort<4>(p, r, chunk);
        nttshort<2>(p, r, chunk);
        store(c + 32 * chunk, barrett(p));
        store(c + 32 * chunk + 16, barrett(r));
    }
    _mm256_zeroall();
}

AVX2 void invntt_avx2(int16_t c[256])
{
    for (int chunk = 0; chunk < 8; chunk++) {
        __m256i p = load(c + 32 * chunk), r = load(c + 32 * chunk + 16);
        invshort<2>(p, r, chunk);
        invshort<4>(p, r, chunk);
        invshort<8>(p, r, chunk);
        store(c + 32 * chunk, p);
        store(c + 32 * chunk + 16, r);
    }
    int k = 15;
    for (int len = 16; len <= 128; len <<= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const __m256i zeta = _mm256_set1_epi16(ZETAS.z[k--]);
            for (int j = start; j < start + len; j += 16) {
                __m256i t = load(c + j), u = load(c + j + len);
                store(c + j, barrett(_mm256_add_epi16(t, u)));
                store(c + j + len, fqmul(zeta, _mm256_sub_epi16(u, t)));
            }
        }
    }
    const __m256i f = _mm256_set1_epi16(INVNTT_F);
    for (int i = 0; i < 256; i += 16)
        store(c + i, fqmul(load(c + i), f));
    _mm256_zeroall();
}

}  // namespace

mlkempolyfn mlkemntt_avx2() { return TW_CPU_HAS("avx2", XSTATE_AVX2) ? ntt_avx2 : nullptr; }
mlkempolyfn mlkeminvntt_avx2() { return TW_CPU_HAS("avx2", XSTATE_AVX2) ? invntt_avx2 : nullptr; }

#else

mlkempolyfn mlkemntt_avx2() { return nullptr; }
mlkempolyfn mlkeminvntt_avx2() { return nullptr; }

#endif
