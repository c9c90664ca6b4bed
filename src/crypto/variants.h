// Instruction-set variants of the ChaCha20 and Poly1305 inner loops, and
// the set of them that the functions of crypto.h use.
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

/// Variant sets ///

// A ChaCha20 and a Poly1305 variant used together.
struct cryptovariant {
    const char *name;  // "portable", "avx2", "avx512" or "neon"
    chacha20blocksfn chacha20;
    poly1305blocksfn poly1305;
};

// The set of that name, or null when the name is unknown or the CPU or the
// build lacks it. "portable" always exists; "avx2" needs AVX2; "avx512"
// needs AVX-512F for ChaCha20 and takes the IFMA Poly1305 when the CPU has
// it, the AVX2 one otherwise; "neon" exists on every arm64 build.
const cryptovariant *cryptovariant_named(const char *name);

// The set the functions of crypto.h use. Chosen once, while the library is
// loaded and before any thread can call in: the one named by the
// environment variable TARNWELL_SIMD (portable, avx2, avx512 or neon) when it
// exists on this CPU, otherwise the fastest that does. Never changes
// afterwards, so any number of threads may read it.
const cryptovariant *cryptovariant_active();

// The AEAD and its two primitives with an explicit set, exactly as the
// functions of crypto.h of the same name do with the active one.
void chacha20poly1305write_with(const cryptovariant *v, chacha20poly1305ctx *ctx,
                                uint8_t *out, const uint8_t *ad, size_t adlen,
                                const uint8_t *in, size_t inlen);
int chacha20poly1305read_with(const cryptovariant *v, chacha20poly1305ctx *ctx, uint8_t *out,
                              const uint8_t *ad, size_t adlen, const uint8_t *in,
                              size_t inlen);
void chacha20xor_with(const cryptovariant *v, uint8_t *out, const uint8_t *in, size_t len,
                      const uint8_t key[32], const uint8_t noncetail[8], uint64_t counter);
void poly1305_with(const cryptovariant *v, uint8_t tag[16], const uint8_t *msg, size_t len,
                   const uint8_t key[32]);

#endif
