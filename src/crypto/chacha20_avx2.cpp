// ChaCha20 keystream for eight blocks at a time with AVX2: each 256-bit
// register holds one state word of eight consecutive blocks. Compiled for
// AVX2 through function attributes only, so the rest of the library stays
// portable; chacha20blocks_avx2() hands the function out only when the CPU
// has AVX2. The portable chacha20blocks is the reference it is tested
// against.
#include "crypto/chacha20core.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

AVX2 inline __m256i rotl16(__m256i x)
{
    const __m256i r = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, r);
}

AVX2 inline __m256i rotl8(__m256i x)
{
    const __m256i r = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                       3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, r);
}

template <int n>
AVX2 inline __m256i rotl(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

AVX2 inline void quarter(__m256i &a, __m256i &b, __m256i &c, __m256i &d)
{
    a = _mm256_add_epi32(a, b);
    d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b);
    d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotl<7>(_mm256_xor_si256(b, c));
}

// Writes 32 bytes of block output: in ^ v, or v alone without input.
AVX2 inline void put(uint8_t *out, const uint8_t *in, __m256i v)
{
    if (in)
        v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
}

// Transposes eight registers x[0..7] (word w of blocks 0..7 in x[w]) and
// writes words 0..7 of block j to out + 64 j (offset added by the caller).
AVX2 inline void transpose_put(uint8_t *out, const uint8_t *in, const __m256i x[8])
{
    __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
    __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
    // u0: words 0..3 of blocks 0 and 4; u1: blocks 1 and 5; u2: 2 and 6;
    // u3: 3 and 7; u4..u7 the same for words 4..7.
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    const __m256i u[8] = {u0, u1, u2, u3, u4, u5, u6, u7};
    for (int j = 0; j < 4; j++) {
        const uint8_t *src0 = in ? in + 64 * j : nullptr;
        const uint8_t *src1 = in ? in + 64 * (j + 4) : nullptr;
        put(out + 64 * j, src0, _mm256_permute2x128_si256(u[j], u[j + 4], 0x20));
        put(out + 64 * (j + 4), src1, _mm256_permute2x128_si256(u[j], u[j + 4], 0x31));
    }
}

AVX2 void blocks_avx2(uint8_t *out, const uint8_t *in, size_t nblocks, const uint8_t key[32],
                      const uint8_t noncetail[8], uint64_t counter)
{
    __m256i s[16];
    uint32_t words[16];
    chacha20state(words, key, noncetail);
    for (int i = 0; i < 16; i++)
        s[i] = _mm256_set1_epi32(static_cast<int>(words[i]));

    __m256i x[16];
    for (; nblocks >= 8; nblocks -= 8, counter += 8, out += 512) {
        // Words 12 and 13 are the 64-bit block counter of each lane.
        alignas(32) uint32_t lo[8], hi[8];
        for (int j = 0; j < 8; j++) {
            lo[j] = static_cast<uint32_t>(counter + j);
            hi[j] = static_cast<uint32_t>((counter + j) >> 32);
        }
        s[12] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lo));
        s[13] = _mm256_load_si256(reinterpret_cast<const __m256i *>(hi));

        for (int i = 0; i < 16; i++)
            x[i] = s[i];
#define Q(a, b, c, d) quarter(x[a], x[b], x[c], x[d])
        CHACHA20_ROUNDS(Q)
#undef Q
        for (int i = 0; i < 16; i++)
            x[i] = _mm256_add_epi32(x[i], s[i]);

        transpose_put(out, in, x);
        transpose_put(out + 32, in ? in + 32 : nullptr, x + 8);
        if (in)
            in += 512;
    }
    // What of the key and keystream went to the stack (the arrays above
    // and the compiler's spill slots) is cleared by the caller's
    // wipestack(); the registers are cleared here.
    _mm256_zeroall();
    if (nblocks > 0)
        chacha20blocks(out, in, nblocks, key, noncetail, counter);
}

}  // namespace

chacha20blocksfn chacha20blocks_avx2()
{
    return TW_CPU_HAS("avx2", XSTATE_AVX2) ? blocks_avx2 : nullptr;
}

#else

chacha20blocksfn chacha20blocks_avx2() { return nullptr; }

#endif
