// What the x86 vector variants share: the function attributes that compile
// them for their instruction set (never whole files, so the library runs on
// any x86-64 CPU), the CPU check their getters make, and clearing the vector
// registers before returning to code that does not use them.
#ifndef TARNWELL_CRYPTO_X86_H
#define TARNWELL_CRYPTO_X86_H

#if defined(TW_X86_EMULATED)

// A test build of a variant against scalar stand-ins for the intrinsics
// (tests/emu/x86emu.h, included first), which runs on any CPU: no
// attributes, no CPU check, nothing to clear.
#define TW_X86 1
#define TW_AVX2
#define TW_AVX512
#define TW_IFMA
#define TW_AVX512F
#define TW_CPU_HAS(feature, state) true

#elif defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#define TW_X86 1
#define TW_AVX2 __attribute__((target("avx2")))
#define TW_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw")))
#define TW_IFMA __attribute__((target("avx512f,avx512vl,avx512ifma")))

// Vector state that the operating system must save and restore on every
// context switch before a variant may use the registers (bits of XCR0):
// SSE and the upper halves of the YMM registers for AVX2; also the opmask
// registers, the upper halves of ZMM0-15 and ZMM16-31 for AVX-512. A CPU
// can have AVX-512 under a system (or a virtual machine) that leaves it
// off; a variant chosen there would fault or, worse, see its registers
// change under it.
const unsigned XSTATE_AVX2 = 0x6, XSTATE_AVX512 = 0xe6;

// Whether the operating system saves the given XCR0 state: it has enabled
// XSAVE (OSXSAVE in CPUID leaf 1) and XGETBV reports every bit set.
static inline bool tw_os_saves(unsigned state)
{
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    if (!(c & (1u << 27)))
        return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & state) == state;
}

// True when the CPU has the feature and the operating system saves the
// state its registers need (checked here with XGETBV, whatever the
// compiler's runtime does). The explicit init makes the check valid in
// static initialisers too.
#define TW_CPU_HAS(feature, state)                                                        \
    (__builtin_cpu_init(), __builtin_cpu_supports(feature) && tw_os_saves(state))

#define TW_AVX512F __attribute__((target("avx512f")))

#endif

#ifdef TW_X86

// AVX-512 operations without a pass-through operand. GCC 12 gives the
// plain intrinsics an uninitialised placeholder in that place and warns
// about it wherever they inline (-Wmaybe-uninitialized; GCC bug 105593).
// The masked forms with every lane selected and a defined pass-through are
// the same instructions without the placeholder.

template <int n> TW_AVX512F static inline __m512i rol32x16(__m512i a)
{
    return _mm512_mask_rol_epi32(a, 0xffff, a, n);
}

TW_AVX512F static inline __m512i sll64x8(__m512i a, unsigned n)
{
    return _mm512_mask_slli_epi64(a, 0xff, a, n);
}

TW_AVX512F static inline __m512i srl64x8(__m512i a, unsigned n)
{
    return _mm512_mask_srli_epi64(a, 0xff, a, n);
}

TW_AVX512F static inline __m512i unpacklo32x16(__m512i a, __m512i b)
{
    return _mm512_mask_unpacklo_epi32(a, 0xffff, a, b);
}

TW_AVX512F static inline __m512i unpackhi32x16(__m512i a, __m512i b)
{
    return _mm512_mask_unpackhi_epi32(a, 0xffff, a, b);
}

TW_AVX512F static inline __m512i unpacklo64x8(__m512i a, __m512i b)
{
    return _mm512_mask_unpacklo_epi64(a, 0xff, a, b);
}

TW_AVX512F static inline __m512i unpackhi64x8(__m512i a, __m512i b)
{
    return _mm512_mask_unpackhi_epi64(a, 0xff, a, b);
}

// 128-bit lanes: two picked from a, then two from b, by the bit pairs of k.
template <int k> TW_AVX512F static inline __m512i shuffle128x4(__m512i a, __m512i b)
{
    return _mm512_mask_shuffle_i32x4(a, 0xffff, a, b, k);
}

#ifdef TW_X86_EMULATED
static inline void clearvectors() {}
#else
// Zeroes every vector register, zmm16..31 included, which VZEROALL leaves.
// AVX-512F alone, so that it inlines into every AVX-512 variant.
TW_AVX512F static inline void clearvectors()
{
    _mm256_zeroall();
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
        :
        :
        : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
          "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

#endif

#endif
