// Instruction-set variants of the inner loops of ChaCha20, Poly1305,
// X25519, Keccak (four states at once, for ML-KEM's matrix sampling) and
// ML-KEM's transforms, and the set of them that the functions of crypto.h
// use.
//
// Each variant lives in a file of its own (chacha20_avx2.cpp, ...). The x86
// ones are compiled for their instruction set through function attributes
// only, so the rest of the library stays portable; the arm64 ones use NEON,
// which every arm64 CPU has. A getter returns its variant, or null when the
// CPU or the build lacks that instruction set. The portable functions are the
// default and the reference: every variant gives the same bytes, which the
// tests check on random input of every length class. Like the portable code,
// no variant branches on or indexes by key, nonce, message or tag bytes.
//
// A variant clears the vector registers it used before it returns. What it
// left on the stack (key words, keystream, MAC state, in its arrays and in
// the compiler's spill slots) is cleared by its caller's wipestack(), as
// the functions of crypto.h do.
#ifndef TARNWELL_CRYPTO_VARIANTS_H
#define TARNWELL_CRYPTO_VARIANTS_H

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

/// ChaCha20 ///

// Whole-block ChaCha20: XORs nblocks * 64 bytes of keystream, starting at the
// 64-bit block counter, into in (bare keystream when in is null), writing
// out; out may equal in, otherwise no overlap.
typedef void (*chacha20blocksfn)(uint8_t *out, const uint8_t *in, size_t nblocks,
                                 const uint8_t key[32], const uint8_t noncetail[8],
                                 uint64_t counter);
void chacha20blocks(uint8_t *out, const uint8_t *in, size_t nblocks, const uint8_t key[32],
                    const uint8_t noncetail[8], uint64_t counter);
chacha20blocksfn chacha20blocks_avx2();    // 8 blocks at a time (AVX2)
chacha20blocksfn chacha20blocks_avx512();  // 32 blocks at a time (AVX-512)
chacha20blocksfn chacha20blocks_neon();    // 4 blocks at a time (arm64 NEON)

/// Poly1305 ///

// Whole-block Poly1305: for each of nblocks consecutive 16-byte blocks,
// h = (h + block + 2^128) * r, partially reduced mod 2^130 - 5. h and the
// clamped r are in radix 2^44, least significant limb first. On entry and
// on return h0 < 2^44, h1 < 2^45 and h2 < 2^42. A variant may use its own
// radix and powers of r inside; what it returns is the same number mod
// 2^130 - 5 as the portable function's, within the same bounds.
typedef void (*poly1305blocksfn)(uint64_t h[3], const uint64_t r[3], const uint8_t *msg,
                                 size_t nblocks);
void poly1305blocks(uint64_t h[3], const uint64_t r[3], const uint8_t *msg, size_t nblocks);
poly1305blocksfn poly1305blocks_avx2();  // 8 blocks at a time, radix 2^26 (AVX2)
poly1305blocksfn poly1305blocks_ifma();  // 16 blocks at a time, radix 2^44 (AVX-512 IFMA)
poly1305blocksfn poly1305blocks_neon();  // 4 blocks at a time, radix 2^26 (arm64 NEON)

/// ChaCha20-Poly1305 ///

// ChaCha20 and Poly1305 over the same bytes in one pass: XORs npieces * 512
// bytes of keystream, starting at the 64-bit block counter, into in,
// writing out (out may equal in, otherwise no overlap), and absorbs the
// ciphertext into h as poly1305blocksfn would (same radix, bounds and r):
// the bytes written when sealing (open = 0), the bytes read when opening
// (open = 1). A set without one runs the two primitives one after the
// other.
typedef void (*chachapolyfn)(uint8_t *out, const uint8_t *in, size_t npieces,
                             const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter,
                             uint64_t h[3], const uint64_t r[3], int open);
// 8 ChaCha20 blocks (AVX2) beside 32 Poly1305 blocks (64-bit multiplies,
// BMI2) at a time.
chachapolyfn chachapoly_avx2();

/// X25519 ///

// out = X25519(scalar, point) with the results of x25519 (crypto.h).
typedef int (*x25519fn)(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
int x25519scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
x25519fn x25519scalarmult_mulx();  // 4 x 64-bit limbs, MULX/ADCX/ADOX (BMI2 and ADX)

/// Keccak ///

// Four Keccak-f[1600] permutations (FIPS 202) at once, on interleaved
// states: lane i of state j is s[4 i + j].
typedef void (*keccakx4fn)(uint64_t s[100]);
void keccakf1600x4(uint64_t s[100]);  // one state after another
keccakx4fn keccakf1600x4_avx2();      // one lane of each state per register (AVX2)

/// ML-KEM ///

// The NTT (FIPS 203 Algorithm 9) in place, for coefficients below q in
// absolute value; the output is Barrett-reduced, in [-(q - 1)/2, (q - 1)/2].
// The inverse (Algorithm 10) in place, for coefficients below q in absolute
// value, times 2^16 (its scaling by 128^-1 also cancels the 2^-16 that the
// NTT-domain products leave); output below q in absolute value. Every
// variant gives the portable coefficients bit for bit.
typedef void (*mlkempolyfn)(int16_t c[256]);
void mlkemntt(int16_t c[256]);
void mlkeminvntt(int16_t c[256]);
mlkempolyfn mlkemntt_avx2();     // the layers of 16 and more, sixteen lanes at a time
mlkempolyfn mlkeminvntt_avx2();  // (AVX2); the short layers as the portable code

/// Variant sets ///

// Variants used together.
struct cryptovariant {
    const char *name;  // "portable", "avx2", "avx512" or "neon"
    chacha20blocksfn chacha20;
    poly1305blocksfn poly1305;
    x25519fn x25519;
    keccakx4fn keccakx4;
    mlkempolyfn mlkemntt;
    mlkempolyfn mlkeminvntt;
    chachapolyfn chachapoly;  // null: ChaCha20, then Poly1305
};

// The set of that name, or null when the name is unknown or the CPU or the
// build lacks it. "portable" always exists and has the portable functions
// only; "avx2" needs AVX2; "avx512" needs AVX-512F for ChaCha20 and takes
// the IFMA Poly1305 when the CPU has it, the AVX2 one otherwise; only
// "avx2" has the one-pass AEAD (with BMI2), beside which the AVX-512
// cipher would wait on the scalar MAC. Both take
// the MULX X25519 when the CPU has BMI2 and ADX, the portable one
// otherwise, and the AVX2 four-way Keccak and ML-KEM transforms. "neon"
// exists on every arm64 build: the NEON ChaCha20 and Poly1305, the
// portable X25519, Keccak and ML-KEM.
const cryptovariant *cryptovariant_named(const char *name);

// The set the functions of crypto.h use. Chosen once, while the library is
// loaded and before any thread can call in: the one named by the
// environment variable TARNWELL_SIMD (portable, avx2, avx512 or neon) when it
// exists on this CPU, otherwise the fastest that does. Never changes
// afterwards, so any number of threads may read it.
const cryptovariant *cryptovariant_active();

// The AEAD and its two primitives with an explicit set, exactly as the
// functions of crypto.h of the same name do with the active one.
int chacha20poly1305write_with(const cryptovariant *v, chacha20poly1305ctx *ctx, uint8_t *out,
                               const uint8_t *ad, size_t adlen, const uint8_t *in,
                               size_t inlen);
int chacha20poly1305read_with(const cryptovariant *v, chacha20poly1305ctx *ctx, uint8_t *out,
                              const uint8_t *ad, size_t adlen, const uint8_t *in,
                              size_t inlen);
void chacha20xor_with(const cryptovariant *v, uint8_t *out, const uint8_t *in, size_t len,
                      const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter);
void poly1305_with(const cryptovariant *v, uint8_t tag[16], const uint8_t *msg, size_t len,
                   const uint8_t key[32]);

#endif
