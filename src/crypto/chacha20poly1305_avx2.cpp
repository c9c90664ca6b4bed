// ChaCha20 and Poly1305 in one pass for the AEAD with AVX2: each step
// makes eight ChaCha20 blocks in the vector registers (chacha20avx2.h) and,
// between their quarter rounds, absorbs 32 Poly1305 blocks of ciphertext
// with the scalar 64-bit multiplier (radix 2^64, MULX with BMI2). The two
// use different execution units, so the core runs them side by side: the
// MAC costs little beyond the cipher, where the vector Poly1305 after the
// cipher adds a second pass of its own. Sealing absorbs the ciphertext of
// the step before (written by then); opening the ciphertext of the same
// step, read before the step writes over it.
//
// chachapoly_avx2() hands the function out only when the CPU has AVX2 and
// BMI2 and the operating system saves the AVX2 registers. The portable
// ChaCha20 and Poly1305 are the reference it is tested against. Constant
// time: the multiplications and carries are straight-line code, whatever
// the bytes.
#include "crypto/chacha20avx2.h"
#include "crypto/loadstore.h"
#include "crypto/poly1305mul.h"
#include "crypto/variants.h"

#ifdef TW_X86

#define AVX2BMI2 __attribute__((target("avx2,bmi2")))

namespace {

typedef unsigned __int128 u128;

// Poly1305 in radix 2^64: h = h0 + h1 2^64 + h2 2^128 with h2 small, and
// the clamped r = r0 + r1 2^64; s1 = r1 + r1 / 4 = 5 r1 / 4 (r1 is a
// multiple of 4), which folds the products at 2^128 and up back below.
struct poly64 {
    uint64_t h0, h1, h2, r0, r1, s1;
};

// h = (h + block + 2^128) * r, partially reduced: h2 <= 4 afterwards.
// In assembly: compilers keep the 128-bit sums of the C form in memory
// between their halves, which puts stores and reloads on the chain of
// dependent multiplications that bounds the MAC's speed. MemorySanitizer
// cannot follow data through assembly, so its builds take the C form,
// which computes the same.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define TW_ABSORB_C 1
#endif
#endif

#ifdef TW_ABSORB_C
AVX2BMI2 inline void absorb(poly64 &p, const uint8_t *m)
{
    u128 t = (u128)p.h0 + load64_le(m);
    p.h0 = (uint64_t)t;
    t = (u128)p.h1 + load64_le(m + 8) + (uint64_t)(t >> 64);
    p.h1 = (uint64_t)t;
    p.h2 += (uint64_t)(t >> 64) + 1;
    u128 d0 = (u128)p.h0 * p.r0 + (u128)p.h1 * p.s1;
    u128 d1 = (u128)p.h0 * p.r1 + (u128)p.h1 * p.r0 + (u128)(p.h2 * p.s1);
    uint64_t d2 = p.h2 * p.r0;
    p.h0 = (uint64_t)d0;
    d1 += (uint64_t)(d0 >> 64);
    p.h1 = (uint64_t)d1;
    d2 += (uint64_t)(d1 >> 64);
    // Bits 130 and up come back as 5 times as much at 2^0.
    uint64_t c = (d2 >> 2) * 5;
    p.h2 = d2 & 3;
    t = (u128)p.h0 + c;
    p.h0 = (uint64_t)t;
    t = (u128)p.h1 + (uint64_t)(t >> 64);
    p.h1 = (uint64_t)t;
    p.h2 += (uint64_t)(t >> 64);
}
#else
AVX2BMI2 inline void absorb(poly64 &p, const uint8_t *m)
{
    uint64_t h0 = p.h0, h1 = p.h1, h2 = p.h2;
    uint64_t a, b, c, d, e;
    __asm__("addq 0(%[m]), %[h0]\n\t"
            "adcq 8(%[m]), %[h1]\n\t"
            "adcq $1, %[h2]\n\t"
            // d0 = h0 r0 + h1 s1 in b:a, d1 = h0 r1 + h1 r0 + h2 s1 in
            // d:c, d2 = h2 r0 in h2. Here h2 <= 6 and r0, s1 < 2^61, so
            // the low halves that imul keeps are the whole products.
            "movq %[h0], %%rdx\n\t"
            "mulxq %[r0], %[a], %[b]\n\t"
            "mulxq %[r1], %[c], %[d]\n\t"
            "movq %[h1], %%rdx\n\t"
            "mulxq %[s1], %[h0], %[e]\n\t"
            "addq %[h0], %[a]\n\t"
            "adcq %[e], %[b]\n\t"
            "mulxq %[r0], %[h0], %[e]\n\t"
            "addq %[h0], %[c]\n\t"
            "adcq %[e], %[d]\n\t"
            "movq %[h2], %[h0]\n\t"
            "imulq %[s1], %[h0]\n\t"
            "imulq %[r0], %[h2]\n\t"
            "addq %[h0], %[c]\n\t"
            "adcq $0, %[d]\n\t"
            // Carries up: h0 = lo d0, h1 = lo d1 + hi d0, h2 = d2 + hi d1.
            "addq %[b], %[c]\n\t"
            "adcq %[d], %[h2]\n\t"
            // Bits 130 and up come back as 5 times as much at 2^0:
            // (h2 & ~3) + (h2 >> 2).
            "movq %[h2], %[e]\n\t"
            "andq $-4, %[e]\n\t"
            "movq %[h2], %[h1]\n\t"
            "shrq $2, %[h1]\n\t"
            "addq %[h1], %[e]\n\t"
            "andq $3, %[h2]\n\t"
            "addq %[e], %[a]\n\t"
            "adcq $0, %[c]\n\t"
            "adcq $0, %[h2]\n\t"
            "movq %[a], %[h0]\n\t"
            "movq %[c], %[h1]"
            : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [a] "=&r"(a), [b] "=&r"(b),
              [c] "=&r"(c), [d] "=&r"(d), [e] "=&r"(e)
            : [m] "r"(m), "m"(*reinterpret_cast<const uint8_t(*)[16]>(m)), [r0] "m"(p.r0),
              [r1] "m"(p.r1), [s1] "m"(p.s1)
            : "rdx", "cc");
    p.h0 = h0;
    p.h1 = h1;
    p.h2 = h2;
}
#endif

// From radix 2^44 (bounds of poly1305blocksfn) to radix 2^64, and back;
// the way back folds bits 130 and up first, so that its top limb stays
// below 2^42.
AVX2BMI2 inline void to64(poly64 &p, const uint64_t h[3], const uint64_t r[3])
{
    // h2 << 88 passes 2^128 by its top two bits: those go to the top limb.
    u128 a = (u128)h[0] + ((u128)h[1] << 44);
    u128 t = a + ((u128)(h[2] & 0xffffffffff) << 88);
    p.h0 = (uint64_t)t;
    p.h1 = (uint64_t)(t >> 64);
    p.h2 = (h[2] >> 40) + (uint64_t)(t < a);
    u128 rr = (u128)r[0] + ((u128)r[1] << 44) + ((u128)r[2] << 88);
    p.r0 = (uint64_t)rr;
    p.r1 = (uint64_t)(rr >> 64);
    p.s1 = p.r1 + (p.r1 >> 2);
}

AVX2BMI2 inline void from64(uint64_t h[3], const poly64 &p)
{
    uint64_t h0 = p.h0, h1 = p.h1, h2 = p.h2;
    // Twice: a fold that carries all the way up leaves h0 tiny, so the
    // second one cannot carry again, and h2 <= 3 after it.
    for (int i = 0; i < 2; i++) {
        u128 t = (u128)h0 + (h2 >> 2) * 5;
        h2 &= 3;
        h0 = (uint64_t)t;
        t = (u128)h1 + (uint64_t)(t >> 64);
        h1 = (uint64_t)t;
        h2 += (uint64_t)(t >> 64);
    }
    h[0] = h0 & poly44::MASK44;
    h[1] = ((h0 >> 44) | (h1 << 20)) & poly44::MASK44;
    h[2] = (h1 >> 24) | (h2 << 40);
}

AVX2BMI2 void chachapoly(uint8_t *out, const uint8_t *in, size_t npieces, const uint8_t key[32],
                         const uint8_t noncetail[8], uint64_t counter, uint64_t h[3],
                         const uint64_t r[3], int open)
{
    using namespace chacha8;
    poly64 p;
    to64(p, h, r);
    __m256i s[16], x[16];
    broadcast(s, key, noncetail);
    for (size_t k = 0; k < npieces; k++, counter += 8) {
        counters(s, counter);
        for (int i = 0; i < 16; i++)
            x[i] = s[i];
        // The ciphertext this step absorbs: none in the first step of
        // sealing.
        const uint8_t *m = open ? in + 512 * k : k > 0 ? out + 512 * (k - 1) : nullptr;
        // The 32 blocks go between the quarter rounds, three in most
        // double rounds and four in every fifth: the core takes
        // instructions in program order, so a run of vector work that
        // fills its queue would hold back the multiplications behind it.
#define Q(a, b, c, d) quarter(x[a], x[b], x[c], x[d])
#define A absorb(p, m), m += 16
        if (m != nullptr) {
            for (int half = 0; half < 2; half++) {
                for (int i = 0; i < 4; i++) {
                    Q(0, 4, 8, 12); Q(1, 5, 9, 13); A; Q(2, 6, 10, 14); Q(3, 7, 11, 15); A;
                    Q(0, 5, 10, 15); Q(1, 6, 11, 12); Q(2, 7, 8, 13); A; Q(3, 4, 9, 14);
                }
                Q(0, 4, 8, 12); Q(1, 5, 9, 13); A; Q(2, 6, 10, 14); Q(3, 7, 11, 15); A;
                Q(0, 5, 10, 15); Q(1, 6, 11, 12); A; Q(2, 7, 8, 13); Q(3, 4, 9, 14); A;
            }
        } else {
            for (int round = 0; round < 10; round++) {
                CHACHA20_DOUBLEROUND(Q);
            }
        }
#undef A
#undef Q
        finish(out + 512 * k, in + 512 * k, x, s);
    }
    if (!open && npieces > 0)
        for (int b = 0; b < 32; b++)
            absorb(p, out + 512 * (npieces - 1) + 16 * b);
    from64(h, p);
    // The stack (the limbs, key words, keystream) is cleared by the
    // caller's wipestack(); the registers here.
    _mm256_zeroall();
}

}  // namespace

chachapolyfn chachapoly_avx2()
{
    // BMI2 works on the general registers: the saved state is AVX2's.
    return TW_CPU_HAS("avx2", XSTATE_AVX2) && TW_CPU_HAS("bmi2", XSTATE_AVX2) ? chachapoly
                                                                            : nullptr;
}

#else

chachapolyfn chachapoly_avx2() { return nullptr; }

#endif
