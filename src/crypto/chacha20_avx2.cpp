// ChaCha20 keystream for eight blocks at a time with AVX2 (the core in
// chacha20avx2.h). Compiled for AVX2 through function attributes only, so
// the rest of the library stays portable; chacha20blocks_avx2() hands the
// function out only when the CPU has AVX2. The portable chacha20blocks is
// the reference it is tested against.
#include "crypto/chacha20avx2.h"
#include "crypto/variants.h"

#ifdef TW_X86

#define AVX2 TW_AVX2

namespace {

AVX2 void blocks_avx2(uint8_t *out, const uint8_t *in, size_t nblocks, const uint8_t key[32],
                      const uint8_t noncetail[8], uint64_t counter)
{
    using namespace chacha8;
    __m256i s[16];
    broadcast(s, key, noncetail);
    __m256i x[16];
    for (; nblocks >= 8; nblocks -= 8, counter += 8, out += 512) {
        counters(s, counter);
        for (int i = 0; i < 16; i++)
            x[i] = s[i];
#define Q(a, b, c, d) quarter(x[a], x[b], x[c], x[d])
        CHACHA20_ROUNDS(Q)
#undef Q
        finish(out, in, x, s);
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
