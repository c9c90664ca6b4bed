// The AVX2 ChaCha20 core that the AVX2 variants share: each 256-bit
// register holds one state word of eight consecutive blocks. For inclusion
// by variant files only (their functions are compiled for AVX2 through
// attributes; see x86.h).
#ifndef TARNWELL_CRYPTO_CHACHA20AVX2_H
#define TARNWELL_CRYPTO_CHACHA20AVX2_H

#include "crypto/chacha20core.h"
#include "crypto/x86.h"

#ifdef TW_X86

namespace chacha8 {

#define AVX2 TW_AVX2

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

// Sets words 12 and 13 of s, the 64-bit block counter, to counter and
// the seven after it, one per lane.
AVX2 inline void counters(__m256i s[16], uint64_t counter)
{
    alignas(32) uint32_t lo[8], hi[8];
    for (int j = 0; j < 8; j++) {
        lo[j] = static_cast<uint32_t>(counter + j);
        hi[j] = static_cast<uint32_t>((counter + j) >> 32);
    }
    s[12] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lo));
    s[13] = _mm256_load_si256(reinterpret_cast<const __m256i *>(hi));
}

// The state words of key and nonce tail, each broadcast to eight lanes.
AVX2 inline void broadcast(__m256i s[16], const uint8_t key[32], const uint8_t noncetail[8])
{
    uint32_t words[16];
    chacha20state(words, key, noncetail);
    for (int i = 0; i < 16; i++)
        s[i] = _mm256_set1_epi32(static_cast<int>(words[i]));
}

// Adds the state back and writes the eight blocks: out = in ^ keystream,
// or the keystream alone without input.
AVX2 inline void finish(uint8_t *out, const uint8_t *in, __m256i x[16], const __m256i s[16])
{
    for (int i = 0; i < 16; i++)
        x[i] = _mm256_add_epi32(x[i], s[i]);
    transpose_put(out, in, x);
    transpose_put(out + 32, in ? in + 32 : nullptr, x + 8);
}

#undef AVX2

}  // namespace chacha8

#endif

#endif
