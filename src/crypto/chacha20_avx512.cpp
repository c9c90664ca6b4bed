// ChaCha20 keystream for thirty-two blocks at a time with AVX-512: each
// 512-bit register holds one state word of sixteen consecutive blocks, two
// groups of sixteen go through the rounds together, and every rotation is a
// single VPROLD. A 16 x 16 transpose of the result leaves each block whole
// in one register, so a final group of fewer than sixteen blocks is
// computed in full and only its blocks are stored. Compiled for AVX-512
// through function attributes only; chacha20blocks_avx512() hands the
// function out only when the CPU has AVX-512F, VL and BW. The portable
// chacha20blocks is the reference it is tested against.
#include "crypto/chacha20core.h"
#include "crypto/variants.h"
#include "crypto/x86.h"

#ifdef TW_X86

#define AVX512 TW_AVX512

namespace {

AVX512 inline void quarter(__m512i &a, __m512i &b, __m512i &c, __m512i &d)
{
    a = _mm512_add_epi32(a, b);
    d = rol32x16<16>(_mm512_xor_si512(d, a));
    c = _mm512_add_epi32(c, d);
    b = rol32x16<12>(_mm512_xor_si512(b, c));
    a = _mm512_add_epi32(a, b);
    d = rol32x16<8>(_mm512_xor_si512(d, a));
    c = _mm512_add_epi32(c, d);
    b = rol32x16<7>(_mm512_xor_si512(b, c));
}

// Turns x (word w of blocks 0..15 in x[w]) into blocks: x[b] = block b.
AVX512 inline void transpose(__m512i x[16])
{
    // Within each 128-bit lane L, u[g][j] gets words 4g..4g+3 of block
    // 4L + j.
    __m512i u[4][4];
    for (int g = 0; g < 4; g++) {
        __m512i a = unpacklo32x16(x[4 * g], x[4 * g + 1]);
        __m512i b = unpackhi32x16(x[4 * g], x[4 * g + 1]);
        __m512i c = unpacklo32x16(x[4 * g + 2], x[4 * g + 3]);
        __m512i d = unpackhi32x16(x[4 * g + 2], x[4 * g + 3]);
        u[g][0] = unpacklo64x8(a, c);
        u[g][1] = unpackhi64x8(a, c);
        u[g][2] = unpacklo64x8(b, d);
        u[g][3] = unpackhi64x8(b, d);
    }
    // Block 4L + j is lane L of u[0][j], u[1][j], u[2][j], u[3][j]. 0x88
    // picks lanes 0 and 2 of each source, 0xdd lanes 1 and 3.
    for (int j = 0; j < 4; j++) {
        __m512i p = shuffle128x4<0x88>(u[0][j], u[1][j]);
        __m512i q = shuffle128x4<0xdd>(u[0][j], u[1][j]);
        __m512i p2 = shuffle128x4<0x88>(u[2][j], u[3][j]);
        __m512i q2 = shuffle128x4<0xdd>(u[2][j], u[3][j]);
        x[j] = shuffle128x4<0x88>(p, p2);
        x[j + 4] = shuffle128x4<0x88>(q, q2);
        x[j + 8] = shuffle128x4<0xdd>(p, p2);
        x[j + 12] = shuffle128x4<0xdd>(q, q2);
    }
}

// Words 12 and 13 of sixteen blocks from the 64-bit counter of the first:
// the low words count up and carry into the high ones.
AVX512 inline void counters(__m512i &lo, __m512i &hi, uint64_t counter)
{
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i base = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(counter)));
    __m512i high = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(counter >> 32)));
    lo = _mm512_add_epi32(base, iota);
    __mmask16 carry = _mm512_cmplt_epu32_mask(lo, base);
    hi = _mm512_mask_add_epi32(high, carry, high, _mm512_set1_epi32(1));
}

// Adds the input state to the rounds' result x, turns it into blocks and
// XORs the first n of them into in (bare keystream when in is null),
// writing out.
AVX512 inline void output(uint8_t *out, const uint8_t *in, size_t n, __m512i x[16],
                          const __m512i s[16])
{
    for (int i = 0; i < 16; i++)
        x[i] = _mm512_add_epi32(x[i], s[i]);
    transpose(x);
    for (size_t b = 0; b < n; b++) {
        __m512i v = x[b];
        if (in != nullptr)
            v = _mm512_xor_si512(v, _mm512_loadu_si512(in + 64 * b));
        _mm512_storeu_si512(out + 64 * b, v);
    }
}

AVX512 void blocks_avx512(uint8_t *out, const uint8_t *in, size_t nblocks,
                          const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter)
{
    // s and t: the input states of two groups of sixteen blocks, alike but
    // for the counter words.
    __m512i s[16], t[16];
    uint32_t words[16];
    chacha20state(words, key, noncetail);
    for (int i = 0; i < 16; i++)
        s[i] = _mm512_set1_epi32(static_cast<int>(words[i]));
    for (int i = 0; i < 16; i++)
        t[i] = s[i];

    // Thirty-two blocks at a time: a round's quarter rounds form short
    // dependency chains, and two independent groups keep twice as many
    // vector units busy; x and y take all 32 registers.
    __m512i x[16], y[16];
    for (; nblocks >= 32; nblocks -= 32, counter += 32, out += 2048) {
        counters(s[12], s[13], counter);
        counters(t[12], t[13], counter + 16);
        for (int i = 0; i < 16; i++) {
            x[i] = s[i];
            y[i] = t[i];
        }
#define Q(a, b, c, d)                \
    quarter(x[a], x[b], x[c], x[d]); \
    quarter(y[a], y[b], y[c], y[d])
        // Unrolled in full: as a loop, the rounds made GCC spill and reload
        // state words at every double round.
#pragma GCC unroll 10
        CHACHA20_ROUNDS(Q)
#undef Q
        output(out, in, 16, x, s);
        output(out + 1024, in ? in + 1024 : nullptr, 16, y, t);
        if (in != nullptr)
            in += 2048;
    }
    // Then sixteen at a time, the last group perhaps only in part.
    while (nblocks > 0) {
        size_t n = nblocks < 16 ? nblocks : 16;
        counters(s[12], s[13], counter);
        for (int i = 0; i < 16; i++)
            x[i] = s[i];
#define Q(a, b, c, d) quarter(x[a], x[b], x[c], x[d])
        CHACHA20_ROUNDS(Q)
#undef Q
        output(out, in, n, x, s);
        out += 64 * n;
        if (in != nullptr)
            in += 64 * n;
        counter += n;
        nblocks -= n;
    }
    // What of the key and keystream went to the stack (the arrays above
    // and the compiler's spill slots) is cleared by the caller's
    // wipestack(); the registers are cleared here.
    clearvectors();
}

}  // namespace

chacha20blocksfn chacha20blocks_avx512()
{
    bool has = TW_CPU_HAS("avx512f", XSTATE_AVX512) && TW_CPU_HAS("avx512vl", XSTATE_AVX512) &&
               TW_CPU_HAS("avx512bw", XSTATE_AVX512);
    return has ? blocks_avx512 : nullptr;
}

#else

chacha20blocksfn chacha20blocks_avx512() { return nullptr; }

#endif
