// ML-KEM's NTT and inverse NTT with AVX2: the layers whose butterflies
// span sixteen coefficients or more run sixteen lanes at a time, with the
// Montgomery and Barrett reductions of mlkemntt.h done lane by lane with
// the same results (high and low halves of the 16-bit products); the three
// short layers run as the portable code. Compiled for AVX2 through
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
    nttlayers(c, 8, 2, k);
    for (int i = 0; i < 256; i += 16)
        store(c + i, barrett(load(c + i)));
    _mm256_zeroall();
}

AVX2 void invntt_avx2(int16_t c[256])
{
    int k = invnttlayers(c, 2, 8, 127);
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

mlkempolyfn mlkemntt_avx2() { return TW_CPU_HAS("avx2") ? ntt_avx2 : nullptr; }
mlkempolyfn mlkeminvntt_avx2() { return TW_CPU_HAS("avx2") ? invntt_avx2 : nullptr; }

#else

mlkempolyfn mlkemntt_avx2() { return nullptr; }
mlkempolyfn mlkeminvntt_avx2() { return nullptr; }

#endif
