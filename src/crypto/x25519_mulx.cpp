// X25519 with the field in four 64-bit limbs, multiplied with MULX and
// two interleaved carry chains (ADCX on the carry flag, ADOX on the
// overflow flag), for CPUs with BMI2 and ADX. The ladder is the portable
// one (x25519ladder.h); x25519scalarmult_mulx() hands it out only when the
// CPU has both extensions, and the portable x25519scalarmult is the
// reference it is tested against.
//
// An element is a number below 2^256 in four little-endian limbs, congruent
// to the field element mod p = 2^255 - 19 and not reduced further between
// operations: 2^256 = 38 mod p, so whatever a sum or product carries past
// 2^256 comes back as 38 times as much. Only tobytes gives the canonical
// form. No branch or index depends on limb values; the carries are folded
// back through masks and multiplications.
#include "crypto/crypto.h"
#include "crypto/loadstore.h"
#include "crypto/variants.h"
#include "crypto/x25519ladder.h"
#include "crypto/x86.h"

#if defined(TW_X86) && defined(__x86_64__)

#include <cpuid.h>

// The product in r8..r15 reduced to four limbs and stored at h: r8..r11
// + 38 (r12..r15), the top carry into r12, then that carry (at most 38)
// times 38 added, and 38 once more when that carries.
#define REDUCE \
    "movl $38, %%edx\n\t" \
    "xorl %%eax, %%eax\n\t" \
    "mulx %%r12, %%rax, %%rbx\n\t" \
    "adcx %%rax, %%r8\n\t" \
    "adox %%rbx, %%r9\n\t" \
    "mulx %%r13, %%rax, %%rbx\n\t" \
    "adcx %%rax, %%r9\n\t" \
    "adox %%rbx, %%r10\n\t" \
    "mulx %%r14, %%rax, %%rbx\n\t" \
    "adcx %%rax, %%r10\n\t" \
    "adox %%rbx, %%r11\n\t" \
    "mulx %%r15, %%rax, %%r12\n\t" \
    "adcx %%rax, %%r11\n\t" \
    "movl $0, %%eax\n\t" \
    "adox %%rax, %%r12\n\t" \
    "adcx %%rax, %%r12\n\t" \
    "imulq $38, %%r12, %%r12\n\t" \
    "addq %%r12, %%r8\n\t" \
    "adcq $0, %%r9\n\t" \
    "adcq $0, %%r10\n\t" \
    "adcq $0, %%r11\n\t" \
    "sbbq %%rax, %%rax\n\t" \
    "andl $38, %%eax\n\t" \
    "addq %%rax, %%r8\n\t" \
    "movq %%r8, 0(%[h])\n\t" \
    "movq %%r9, 8(%[h])\n\t" \
    "movq %%r10, 16(%[h])\n\t" \
    "movq %%r11, 24(%[h])\n\t"

namespace {

typedef unsigned __int128 u128;

struct fe64 {
    typedef uint64_t fe[4];

    static void frombytes(fe h, const uint8_t s[32])
    {
        for (int i = 0; i < 4; i++)
            h[i] = load64_le(s + 8 * i);
        h[3] &= 0x7fffffffffffffff;  // bit 255 ignored (RFC 7748 section 5)
    }

    // The residue in [0, p): bit 255 folded back as 19, then p subtracted
    // when the result is still at least p, chosen by mask.
    static void tobytes(uint8_t s[32], const fe f)
    {
        uint64_t t[4], u[4];
        u128 c = (u128)19 * (f[3] >> 63);
        t[3] = f[3] & 0x7fffffffffffffff;
        for (int i = 0; i < 3; i++) {
            c += f[i];
            t[i] = (uint64_t)c;
            c >>= 64;
        }
        t[3] += (uint64_t)c;  // t < 2^255 + 19
        // u = t + 19; t >= p exactly when u reaches 2^255.
        c = 19;
        for (int i = 0; i < 4; i++) {
            c += t[i];
            u[i] = (uint64_t)c;
            c >>= 64;
        }
        uint64_t keep = 0 - (u[3] >> 63);  // all ones: take u - 2^255
        u[3] &= 0x7fffffffffffffff;
        for (int i = 0; i < 4; i++)
            store64_le(s + 8 * i, (u[i] & keep) | (t[i] & ~keep));
        wipe(t, sizeof t);
        wipe(u, sizeof u);
    }

    static void one(fe h)
    {
        h[0] = 1;
        h[1] = h[2] = h[3] = 0;
    }

    static void zero(fe h) { h[0] = h[1] = h[2] = h[3] = 0; }

    static void copy(fe h, const fe f)
    {
        for (int i = 0; i < 4; i++)
            h[i] = f[i];
    }

    // A carry c (at most 38 * 38 or so) out of the top limb, folded back
    // as 38 c: the sum can carry once more, and then what is left is small
    // enough that 38 more cannot.
    static inline void fold(fe h, uint64_t c)
    {
        u128 t = (u128)h[0] + 38 * (u128)c;
        h[0] = (uint64_t)t;
        for (int i = 1; i < 4; i++) {
            t = (t >> 64) + h[i];
            h[i] = (uint64_t)t;
        }
        h[0] += 38 & (0 - (uint64_t)(t >> 64));
    }

    static void add(fe h, const fe f, const fe g)
    {
        u128 t = 0;
        for (int i = 0; i < 4; i++) {
            t += (u128)f[i] + g[i];
            h[i] = (uint64_t)t;
            t >>= 64;
        }
        fold(h, (uint64_t)t);
    }

    // f - g + 2^256 - borrow 2^256: a borrow out of the top is 2^256 too
    // few, so 38 is taken away, and once more if that borrows again.
    static void sub(fe h, const fe f, const fe g)
    {
        uint64_t borrow = 0;
        for (int i = 0; i < 4; i++) {
            u128 t = (u128)f[i] - g[i] - borrow;
            h[i] = (uint64_t)t;
            borrow = (uint64_t)(t >> 64) & 1;
        }
        u128 t = (u128)h[0] - (38 & (0 - borrow));
        h[0] = (uint64_t)t;
        borrow = (uint64_t)(t >> 64) & 1;
        for (int i = 1; i < 4; i++) {
            t = (u128)h[i] - borrow;
            h[i] = (uint64_t)t;
            borrow = (uint64_t)(t >> 64) & 1;
        }
        h[0] -= 38 & (0 - borrow);
    }

    // h = f * g: the 512-bit product row by row, each row's low halves on
    // the carry chain and high halves on the overflow chain, then the top
    // four limbs times 38 added to the bottom four, and the last carry
    // folded. h may alias f or g.
    static void mul(fe h, const fe f, const fe g)
    {
        // f and g are read in full before h is written: h may alias them.
        // The memory operands tell the compiler what is read and written.
        __asm__(
            // Row 0: f0 g -> r8..r12.
            "movq 0(%[f]), %%rdx\n\t"
            "mulx 0(%[g]), %%r8, %%r9\n\t"
            "mulx 8(%[g]), %%rax, %%r10\n\t"
            "addq %%rax, %%r9\n\t"
            "mulx 16(%[g]), %%rax, %%r11\n\t"
            "adcq %%rax, %%r10\n\t"
            "mulx 24(%[g]), %%rax, %%r12\n\t"
            "adcq %%rax, %%r11\n\t"
            "adcq $0, %%r12\n\t"
            // Row 1: f1 g added at r9..r13.
            "movq 8(%[f]), %%rdx\n\t"
            "xorl %%r13d, %%r13d\n\t"
            "mulx 0(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r9\n\t"
            "adox %%rbx, %%r10\n\t"
            "mulx 8(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r10\n\t"
            "adox %%rbx, %%r11\n\t"
            "mulx 16(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r11\n\t"
            "adox %%rbx, %%r12\n\t"
            "mulx 24(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r12\n\t"
            "adox %%rbx, %%r13\n\t"
            "movl $0, %%eax\n\t"
            "adcx %%rax, %%r13\n\t"
            // Row 2: f2 g added at r10..r14.
            "movq 16(%[f]), %%rdx\n\t"
            "xorl %%r14d, %%r14d\n\t"
            "mulx 0(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r10\n\t"
            "adox %%rbx, %%r11\n\t"
            "mulx 8(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r11\n\t"
            "adox %%rbx, %%r12\n\t"
            "mulx 16(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r12\n\t"
            "adox %%rbx, %%r13\n\t"
            "mulx 24(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r13\n\t"
            "adox %%rbx, %%r14\n\t"
            "movl $0, %%eax\n\t"
            "adcx %%rax, %%r14\n\t"
            // Row 3: f3 g added at r11..r15.
            "movq 24(%[f]), %%rdx\n\t"
            "xorl %%r15d, %%r15d\n\t"
            "mulx 0(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r11\n\t"
            "adox %%rbx, %%r12\n\t"
            "mulx 8(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r12\n\t"
            "adox %%rbx, %%r13\n\t"
            "mulx 16(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r13\n\t"
            "adox %%rbx, %%r14\n\t"
            "mulx 24(%[g]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r14\n\t"
            "adox %%rbx, %%r15\n\t"
            "movl $0, %%eax\n\t"
            "adcx %%rax, %%r15\n\t"
            REDUCE
            : "=m"(*reinterpret_cast<uint64_t(*)[4]>(h))
            : [h] "r"(h), [f] "r"(f), [g] "r"(g), "m"(*reinterpret_cast<const uint64_t(*)[4]>(f)),
              "m"(*reinterpret_cast<const uint64_t(*)[4]>(g))
            : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc");
    }

    // h = f^2: the six cross products once, doubled, then the four
    // squares added. h may alias f.
    static void sq(fe h, const fe f)
    {
        __asm__(
            // Cross products f_i f_j, i < j, into r9..r14.
            "movq 0(%[f]), %%rdx\n\t"
            "mulx 8(%[f]), %%r9, %%r10\n\t"
            "mulx 16(%[f]), %%rax, %%r11\n\t"
            "addq %%rax, %%r10\n\t"
            "mulx 24(%[f]), %%rax, %%r12\n\t"
            "adcq %%rax, %%r11\n\t"
            "adcq $0, %%r12\n\t"
            "movq 8(%[f]), %%rdx\n\t"
            "xorl %%r13d, %%r13d\n\t"
            "mulx 16(%[f]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r11\n\t"
            "adox %%rbx, %%r12\n\t"
            "mulx 24(%[f]), %%rax, %%rbx\n\t"
            "adcx %%rax, %%r12\n\t"
            "adox %%rbx, %%r13\n\t"
            "movl $0, %%eax\n\t"
            "adcx %%rax, %%r13\n\t"
            "movq 16(%[f]), %%rdx\n\t"
            "mulx 24(%[f]), %%rax, %%r14\n\t"
            "addq %%rax, %%r13\n\t"
            "adcq $0, %%r14\n\t"
            // Doubled, the top bit into r15.
            "xorl %%r15d, %%r15d\n\t"
            "addq %%r9, %%r9\n\t"
            "adcq %%r10, %%r10\n\t"
            "adcq %%r11, %%r11\n\t"
            "adcq %%r12, %%r12\n\t"
            "adcq %%r13, %%r13\n\t"
            "adcq %%r14, %%r14\n\t"
            "adcq %%r15, %%r15\n\t"
            // The squares f_i^2 at limbs 2i and 2i + 1, one carry chain
            // (MOV and MULX leave the flags alone).
            "movq 0(%[f]), %%rdx\n\t"
            "mulx %%rdx, %%r8, %%rax\n\t"
            "addq %%rax, %%r9\n\t"
            "movq 8(%[f]), %%rdx\n\t"
            "mulx %%rdx, %%rax, %%rbx\n\t"
            "adcq %%rax, %%r10\n\t"
            "adcq %%rbx, %%r11\n\t"
            "movq 16(%[f]), %%rdx\n\t"
            "mulx %%rdx, %%rax, %%rbx\n\t"
            "adcq %%rax, %%r12\n\t"
            "adcq %%rbx, %%r13\n\t"
            "movq 24(%[f]), %%rdx\n\t"
            "mulx %%rdx, %%rax, %%rbx\n\t"
            "adcq %%rax, %%r14\n\t"
            "adcq %%rbx, %%r15\n\t"
            REDUCE
            : "=m"(*reinterpret_cast<uint64_t(*)[4]>(h))
            : [h] "r"(h), [f] "r"(f), "m"(*reinterpret_cast<const uint64_t(*)[4]>(f))
            : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc");
    }

    static void mul121666(fe h, const fe f)
    {
        u128 t = 0;
        for (int i = 0; i < 4; i++) {
            t += (u128)f[i] * 121666;
            h[i] = (uint64_t)t;
            t >>= 64;
        }
        fold(h, (uint64_t)t);
    }

    // Exchanges f and g when swap is 1 through a mask that an empty asm
    // hides from the optimiser (see x25519.cpp).
    static void cswap(fe f, fe g, uint32_t swap)
    {
        uint64_t mask = 0 - (uint64_t)swap;
        __asm__("" : "+r"(mask));
        for (int i = 0; i < 4; i++) {
            uint64_t x = mask & (f[i] ^ g[i]);
            f[i] ^= x;
            g[i] ^= x;
        }
    }
};

// The field code needs no function attributes: MULX, ADCX and ADOX occur
// in its inline assembly only, which the assembler takes for any CPU.
int scalarmult_mulx(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32])
{
    return x25519ladder<fe64>(out, scalar, point);
}

}  // namespace

x25519fn x25519scalarmult_mulx()
{
#ifdef TW_X86_EMULATED
    // A test build (tests/emu) for valgrind, whose CPUID hides BMI2 and
    // ADX although it runs their instructions: its caller checks the CPU.
    return scalarmult_mulx;
#endif
    // CPUID leaf 7: BMI2 is bit 8 of EBX, ADX bit 19.
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return nullptr;
    return (b >> 8 & 1) && (b >> 19 & 1) ? scalarmult_mulx : nullptr;
}

#else

x25519fn x25519scalarmult_mulx() { return nullptr; }

#endif
