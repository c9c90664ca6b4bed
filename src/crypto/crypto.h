// Cryptographic primitives: SHA-256 with HMAC and single-block HKDF
// (FIPS 180-4, RFC 2104, RFC 5869), ChaCha20-Poly1305 (RFC 8439), X25519
// (RFC 7748) and scrypt (RFC 7914).
//
// No dynamic allocation except scrypt's two working regions. No function
// checks its arguments: pointers must be valid for the stated sizes. All
// contexts are plain values owned by the caller; a caller that kept keyed
// state in one wipes it when done. Secret data never decides a branch or
// an array index, except scrypt's table lookups, which are data-dependent
// by the algorithm's design.
#ifndef TARNWELL_CRYPTO_H
#define TARNWELL_CRYPTO_H

#include <cstddef>
#include <cstdint>

/// SHA-256 ///

// Streaming state. count is the message length in bytes; count % 64 bytes
// wait in buf.
struct sha256ctx {
    uint64_t count;
    uint32_t h[8];
    uint8_t buf[64];
};

// Starts a digest. buf is not cleared.
void sha256init(sha256ctx *ctx);
// Absorbs len bytes; any split of the message gives the same digest.
void sha256update(sha256ctx *ctx, const void *data, uint32_t len);
// Writes the 32-byte digest. ctx is consumed (not wiped); init before reuse.
void sha256final(sha256ctx *ctx, uint8_t out[32]);

/// HMAC-SHA-256 ///

// Inner and outer hash states after absorbing the padded key. Copyable: a
// copy continues independently of the original.
struct hmacsha256ctx {
    sha256ctx inner;
    sha256ctx outer;
};

// Keys ctx; key may be null when keylen is 0. Wipes its key blocks.
void hmacsha256init(hmacsha256ctx *ctx, const void *key, size_t keylen);
void hmacsha256update(hmacsha256ctx *ctx, const void *data, uint32_t len);
// Writes the 32-byte tag. ctx is not wiped; the caller wipes it.
void hmacsha256final(hmacsha256ctx *ctx, uint8_t out[32]);
// One-shot tag; wipes its own state.
void hmacsha256(const void *key, size_t keylen, const void *msg, uint32_t msglen,
                uint8_t out[32]);

/// HKDF-SHA-256 ///

// The first 32 bytes of HKDF-SHA-256 output (T(1) of RFC 5869). salt may be
// null with saltlen 0. Wipes its own state.
void hkdfsha256(const void *ikm, uint32_t ikmlen, const void *salt, uint32_t saltlen,
                const void *info, uint32_t infolen, uint8_t out[32]);

/// ChaCha20-Poly1305 ///

// Every function of this section runs the fastest instruction-set variant
// of ChaCha20 and Poly1305 that the CPU offers (AVX-512, AVX2 or portable
// code), chosen once when the library is loaded; crypto/variants.h has the
// variants and the choice. All of them wipe what they held, including the
// stack below their frame.

// One AEAD message context. counter holds nonce bytes 0..3 (little-endian)
// in its upper 32 bits and the block counter (0) in the lower 32 bits.
struct chacha20poly1305ctx {
    uint64_t counter;
    uint8_t key[32];
    uint8_t nonce[8];  // nonce bytes 4..11
};

// Prepares ctx for one message under a 32-byte key and 12-byte nonce.
void chacha20poly1305init(chacha20poly1305ctx *ctx, const uint8_t key[32],
                          const uint8_t nonce[12]);

// Seals inlen bytes: writes the ciphertext and then the 16-byte tag
// (inlen + 16 bytes) to out. out may equal in, otherwise no overlap. ad may
// be null when adlen is 0. Afterwards ctx's key is ratcheted.
void chacha20poly1305write(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                           size_t adlen, const uint8_t *in, size_t inlen);

// Opens inlen bytes whose last 16 are the tag. Returns 0 and writes
// inlen - 16 plaintext bytes; -1 when the tag does not verify; 1 when inlen
// is below 16. Nothing reaches out unless the tag verified. out may equal
// in. A successful open ratchets ctx's key; a failed one leaves ctx as is.
int chacha20poly1305read(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                         size_t adlen, const uint8_t *in, size_t inlen);

// Return 0 if a and b are equal, -1 otherwise; constant time.
int verify16(const uint8_t a[16], const uint8_t b[16]);

// The RFC 8439 primitives under the AEAD, exposed for their own test
// vectors. chacha20xor XORs len bytes of keystream (starting at the 64-bit
// block counter `counter`, whose upper half is nonce bytes 0..3) into in,
// writing out; in may be null for the bare keystream. poly1305 computes the
// tag of msg under a 32-byte one-time key, padding a final partial block as
// RFC 8439 defines.
void chacha20xor(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                 const uint8_t noncetail[8], uint64_t counter);
void poly1305(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]);

/// X25519 ///

// u = 9, the base point.
extern const uint8_t curve25519basepoint[32];

// out = X25519(scalar, point) per RFC 7748, on a clamped private copy of the
// scalar. Returns the OR of the 32 output bytes: 0 exactly when the output
// is all zeros (zero or small-order point). out may alias scalar or point.
int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);

// out = X25519(secret, 9), the public key; same result convention.
int x25519pub(uint8_t out[32], const uint8_t secret[32]);

// Copies in to out and clamps (byte 0 &= 248, byte 31 &= 127, |= 64);
// out may equal in.
void trim_scalar(uint8_t out[32], const uint8_t in[32]);

/// scrypt ///

// Derives outlen bytes into out with scrypt(N, r, p) over
// PBKDF2-HMAC-SHA-256 with one iteration. Returns null, or on an allocation
// failure the eget() text with out untouched and nothing left allocated.
// Contract (unchecked): N a power of two >= 2, r >= 1, N*r*32 < 2^32,
// 128*r*(p+1) < 2^32.
const char *scrypt(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                   uint32_t N, uint32_t r, uint32_t p, uint8_t *out, size_t outlen);

// PBKDF2-HMAC-SHA-256 with one iteration (RFC 8018), the outer layer of
// scrypt, exposed for its own test vectors. Writes outlen bytes to out;
// wipes its own state.
void pbkdf2sha256(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                  uint8_t *out, size_t outlen);



#endif
