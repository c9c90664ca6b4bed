// Four Keccak-f[1600] permutations at once with AVX2: each 256-bit
// register holds one lane of the four states. Compiled for AVX2 through
// function attributes only; keccakf1600x4_avx2() hands it out only when
// the CPU has AVX2. The portable keccakf1600x4 is the reference it is
// tested against. Like the portable permutation, nothing branches on or
// indexes by the state.
#include "crypto/keccak.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

// Rotations by constant counts once the loops below are unrolled; a count
// of 0 shifts right by 64, which gives 0.
AVX2 inline __m256i rotl(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
}

AVX2 void f1600x4_avx2(uint64_t s[100])
{
    __m256i a[25], b[25], c[5], d[5];
    for (int i = 0; i < 25; i++)
        a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * i));
    for (int round = 0; round < 24; round++) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            c[x] = _mm256_xor_si256(
                _mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                a[x + 20]);
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl(c[(x + 1) % 5], 1));
#pragma GCC unroll 25
        for (int i = 0; i < 25; i++)
            b[KECCAK.pi[i]] = rotl(_mm256_xor_si256(a[i], d[i % 5]), KECCAK.rho[i]);
#pragma GCC unroll 25
        for (int i = 0; i < 25; i++) {
            int x = i % 5, row = i - x;
            a[i] = _mm256_xor_si256(
                b[i], _mm256_andnot_si256(b[row + (x + 1) % 5], b[row + (x + 2) % 5]));
        }
        a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x((long long)KECCAK.rc[round]));
    }
    for (int i = 0; i < 25; i++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(s + 4 * i), a[i]);
    // The arrays above are left to the caller (whose states are public
    // seeds or are wiped by it); the registers are cleared here.
    _mm256_zeroall();
}

}  // namespace

keccakx4fn keccakf1600x4_avx2() { return TW_CPU_HAS("avx2", XSTATE_AVX2) ? f1600x4_avx2 : nullptr; }

#else

keccakx4fn keccakf1600x4_avx2() { return nullptr; }

#endif
