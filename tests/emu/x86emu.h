// Scalar stand-ins for the x86 vector intrinsics that the AVX-512 and IFMA
// variants use, so that their bodies can be compiled for and run on any
// CPU: a test build includes this header before the variant's source
// (tests/emu/*_emulated.cpp), and crypto/x86.h then drops its function
// attributes and CPU checks. Each stand-in does what the instruction
// reference says, lane by lane, without a branch or an index on lane
// values (only on the public immediates and permutation indices), so that
// memcheck can follow secrets through the variant's own data flow. Only
// the intrinsics the variants use are here; a new one fails to compile
// until it is added.
#ifndef TARNWELL_TESTS_X86EMU_H
#define TARNWELL_TESTS_X86EMU_H

#include <cstdint>
#include <cstring>

#define TW_X86_EMULATED 1

struct alignas(64) __m512i {
    uint64_t q[8];
};
typedef uint16_t __mmask16;
typedef uint8_t __mmask8;

namespace x86emu {

inline uint32_t d32(const __m512i &v, int i) { return (uint32_t)(v.q[i / 2] >> (32 * (i % 2))); }

inline void setd32(__m512i &v, int i, uint32_t x)
{
    int s = 32 * (i % 2);
    v.q[i / 2] = (v.q[i / 2] & ~((uint64_t)0xffffffff << s)) | ((uint64_t)x << s);
}

// All ones when bit i of k is set.
inline uint64_t lanemask(unsigned k, int i) { return 0 - (uint64_t)((k >> i) & 1); }

// r = k ? t : src, 32-bit lanes.
inline __m512i blend32(const __m512i &src, unsigned k, const __m512i &t)
{
    __m512i r{};
    for (int i = 0; i < 16; i++) {
        uint32_t m = (uint32_t)lanemask(k, i);
        setd32(r, i, (d32(t, i) & m) | (d32(src, i) & ~m));
    }
    return r;
}

inline __m512i blend64(const __m512i &src, unsigned k, const __m512i &t)
{
    __m512i r{};
    for (int i = 0; i < 8; i++) {
        uint64_t m = lanemask(k, i);
        r.q[i] = (t.q[i] & m) | (src.q[i] & ~m);
    }
    return r;
}

}  // namespace x86emu

/// Loads, stores, constants ///

inline __m512i _mm512_loadu_si512(const void *p)
{
    __m512i r{};
    memcpy(r.q, p, 64);
    return r;
}

inline void _mm512_storeu_si512(void *p, __m512i v) { memcpy(p, v.q, 64); }
inline void _mm512_store_si512(void *p, __m512i v) { memcpy(p, v.q, 64); }

inline __m512i _mm512_setzero_si512() { return __m512i{}; }

inline __m512i _mm512_set1_epi32(int x)
{
    __m512i r{};
    for (int i = 0; i < 16; i++)
        x86emu::setd32(r, i, (uint32_t)x);
    return r;
}

inline __m512i _mm512_set1_epi64(int64_t x)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = (uint64_t)x;
    return r;
}

inline __m512i _mm512_setr_epi32(int e0, int e1, int e2, int e3, int e4, int e5, int e6, int e7,
                                 int e8, int e9, int e10, int e11, int e12, int e13, int e14,
                                 int e15)
{
    const int e[16] = {e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15};
    __m512i r{};
    for (int i = 0; i < 16; i++)
        x86emu::setd32(r, i, (uint32_t)e[i]);
    return r;
}

inline __m512i _mm512_setr_epi64(int64_t e0, int64_t e1, int64_t e2, int64_t e3, int64_t e4,
                                 int64_t e5, int64_t e6, int64_t e7)
{
    return __m512i{{(uint64_t)e0, (uint64_t)e1, (uint64_t)e2, (uint64_t)e3, (uint64_t)e4,
                    (uint64_t)e5, (uint64_t)e6, (uint64_t)e7}};
}

/// Lane arithmetic and logic ///

inline __m512i _mm512_add_epi32(__m512i a, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 16; i++)
        x86emu::setd32(r, i, x86emu::d32(a, i) + x86emu::d32(b, i));
    return r;
}

inline __m512i _mm512_mask_add_epi32(__m512i src, __mmask16 k, __m512i a, __m512i b)
{
    return x86emu::blend32(src, k, _mm512_add_epi32(a, b));
}

inline __m512i _mm512_add_epi64(__m512i a, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] + b.q[i];
    return r;
}

inline __m512i _mm512_and_si512(__m512i a, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] & b.q[i];
    return r;
}

inline __m512i _mm512_or_si512(__m512i a, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] | b.q[i];
    return r;
}

inline __m512i _mm512_xor_si512(__m512i a, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] ^ b.q[i];
    return r;
}

inline __m512i _mm512_mask_rol_epi32(__m512i src, __mmask16 k, __m512i a, int n)
{
    __m512i r{};
    n &= 31;
    for (int i = 0; i < 16; i++) {
        uint32_t x = x86emu::d32(a, i);
        x86emu::setd32(r, i, n == 0 ? x : (x << n) | (x >> (32 - n)));
    }
    return x86emu::blend32(src, k, r);
}

// Counts of 64 and more clear the lane, as the instructions do.
inline __m512i _mm512_mask_slli_epi64(__m512i src, __mmask8 k, __m512i a, unsigned n)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = n > 63 ? 0 : a.q[i] << n;
    return x86emu::blend64(src, k, r);
}

inline __m512i _mm512_mask_srli_epi64(__m512i src, __mmask8 k, __m512i a, unsigned n)
{
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = n > 63 ? 0 : a.q[i] >> n;
    return x86emu::blend64(src, k, r);
}

inline __mmask16 _mm512_cmplt_epu32_mask(__m512i a, __m512i b)
{
    unsigned k = 0;
    for (int i = 0; i < 16; i++) {
        // Bit 32 of the 64-bit difference: the borrow of a - b.
        uint64_t borrow = ((uint64_t)x86emu::d32(a, i) - x86emu::d32(b, i)) >> 63;
        k |= (unsigned)borrow << i;
    }
    return (__mmask16)k;
}

// VPMADD52LUQ and VPMADD52HUQ: the low 52 bits of each lane of b and c
// multiplied, and the low or the high 52 bits of the 104-bit product added
// to a.
inline __m512i _mm512_madd52lo_epu64(__m512i a, __m512i b, __m512i c)
{
    const uint64_t m52 = ((uint64_t)1 << 52) - 1;
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] + (uint64_t)((unsigned __int128)(b.q[i] & m52) * (c.q[i] & m52) & m52);
    return r;
}

inline __m512i _mm512_madd52hi_epu64(__m512i a, __m512i b, __m512i c)
{
    const uint64_t m52 = ((uint64_t)1 << 52) - 1;
    __m512i r{};
    for (int i = 0; i < 8; i++)
        r.q[i] = a.q[i] + (uint64_t)((unsigned __int128)(b.q[i] & m52) * (c.q[i] & m52) >> 52);
    return r;
}

/// Permutations (public indices) ///

// Within each 128-bit lane: the low or high halves of a and b interleaved.
inline __m512i _mm512_mask_unpacklo_epi32(__m512i src, __mmask16 k, __m512i a, __m512i b)
{
    __m512i r{};
    for (int l = 0; l < 4; l++)
        for (int j = 0; j < 2; j++) {
            x86emu::setd32(r, 4 * l + 2 * j, x86emu::d32(a, 4 * l + j));
            x86emu::setd32(r, 4 * l + 2 * j + 1, x86emu::d32(b, 4 * l + j));
        }
    return x86emu::blend32(src, k, r);
}

inline __m512i _mm512_mask_unpackhi_epi32(__m512i src, __mmask16 k, __m512i a, __m512i b)
{
    __m512i r{};
    for (int l = 0; l < 4; l++)
        for (int j = 0; j < 2; j++) {
            x86emu::setd32(r, 4 * l + 2 * j, x86emu::d32(a, 4 * l + 2 + j));
            x86emu::setd32(r, 4 * l + 2 * j + 1, x86emu::d32(b, 4 * l + 2 + j));
        }
    return x86emu::blend32(src, k, r);
}

inline __m512i _mm512_mask_unpacklo_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b)
{
    __m512i r{};
    for (int l = 0; l < 4; l++) {
        r.q[2 * l] = a.q[2 * l];
        r.q[2 * l + 1] = b.q[2 * l];
    }
    return x86emu::blend64(src, k, r);
}

inline __m512i _mm512_mask_unpackhi_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b)
{
    __m512i r{};
    for (int l = 0; l < 4; l++) {
        r.q[2 * l] = a.q[2 * l + 1];
        r.q[2 * l + 1] = b.q[2 * l + 1];
    }
    return x86emu::blend64(src, k, r);
}

// 128-bit lanes 0 and 1 from a, 2 and 3 from b, each picked by two bits of
// imm.
inline __m512i _mm512_mask_shuffle_i32x4(__m512i src, __mmask16 k, __m512i a, __m512i b, int imm)
{
    __m512i r{};
    for (int l = 0; l < 4; l++) {
        const __m512i &from = l < 2 ? a : b;
        int pick = (imm >> (2 * l)) & 3;
        r.q[2 * l] = from.q[2 * pick];
        r.q[2 * l + 1] = from.q[2 * pick + 1];
    }
    return x86emu::blend32(src, k, r);
}

// Lane i of the result is lane idx[i] mod 16 of the concatenation a || b.
inline __m512i _mm512_permutex2var_epi64(__m512i a, __m512i idx, __m512i b)
{
    __m512i r{};
    for (int i = 0; i < 8; i++) {
        unsigned j = (unsigned)idx.q[i] & 15;
        r.q[i] = j < 8 ? a.q[j] : b.q[j - 8];
    }
    return r;
}

#endif
