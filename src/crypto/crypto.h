// Cryptographic primitives: SHA-256 with HMAC and HKDF (FIPS 180-4,
// RFC 2104, RFC 5869), ChaCha20-Poly1305 (RFC 8439), X25519 (RFC 7748),
// scrypt (RFC 7914), SHA-3 and SHAKE (FIPS 202), ML-KEM-768 (FIPS 203), HPKE
// (RFC 9180) and the hybrid ML-KEM-768 + X25519 KEM built from them.
//
// No dynamic allocation except scrypt's two working regions. No function
// checks its arguments beyond what its contract names: pointers must be
// valid for the stated sizes. All contexts are plain values owned by the
// caller; a caller that kept keyed state in one wipes it when done. Secret
// data never decides a branch or an array index, except scrypt's table
// lookups, which are data-dependent by the algorithm's design.
//
// Results: functions that can fail return 0 on success and -1 on failure;
// where a second kind of outcome has to be told apart, its contract names
// it (1). Nothing here writes the runtime's error buffer.
#ifndef TARNWELL_CRYPTO_H
#define TARNWELL_CRYPTO_H

#include <cstddef>
#include <cstdint>

struct jobctl;  // runtime/runtime.h: the threads and hook of a call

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

// HKDF-Extract: prk = HMAC-SHA-256(salt, ikm). An empty salt (null, 0) acts
// as RFC 5869's 32 zero bytes. Wipes its own state.
void hkdfsha256extract(uint8_t prk[32], const void *salt, size_t saltlen, const void *ikm,
                       uint32_t ikmlen);
// HKDF-Expand: outlen bytes (at most 255 * 32, unchecked) of T(1) || T(2) ||
// ... under prk. info may be null when infolen is 0. Wipes its own state.
void hkdfsha256expand(uint8_t *out, size_t outlen, const uint8_t prk[32], const void *info,
                      uint32_t infolen);

/// ChaCha20-Poly1305 ///

// Every function of this section runs the fastest instruction-set variant
// of ChaCha20 and Poly1305 that the CPU offers (AVX-512, AVX2 or portable
// code), chosen once when the library is loaded; crypto/variants.h has the
// variants and the choice. All of them wipe what they held, including the
// stack below their frame.

// One AEAD message context. counter holds nonce bytes 0..3 (little-endian)
// in its upper 32 bits and the 32-bit block counter of the message's first
// block (0 after init) in the lower 32 bits.
struct chacha20poly1305ctx {
    uint64_t counter;
    uint8_t key[32];
    uint8_t nonce[8];  // nonce bytes 4..11
};

// Prepares ctx for one message under a 32-byte key and 12-byte nonce.
void chacha20poly1305init(chacha20poly1305ctx *ctx, const uint8_t key[32],
                          const uint8_t nonce[12]);

// A message takes one block of the 32-bit block counter for the one-time
// keys and one per 64 bytes of text, and the counter never wraps into the
// nonce (RFC 8439): after init, at most (2^32 - 1) * 64 bytes of text.
// Longer ones are refused with nothing written and ctx unchanged.

// Seals inlen bytes: writes the ciphertext and then the 16-byte tag
// (inlen + 16 bytes) to out. out may equal in, otherwise no overlap. ad may
// be null when adlen is 0. Returns 0, then ctx's key is ratcheted; -1 when
// inlen is past the block counter.
int chacha20poly1305write(chacha20poly1305ctx *ctx, uint8_t *out, const uint8_t *ad,
                          size_t adlen, const uint8_t *in, size_t inlen);

// Opens inlen bytes whose last 16 are the tag. Returns 0 and writes
// inlen - 16 plaintext bytes; -1 when the tag does not verify; 1 when inlen
// is below 16 or the text is past the block counter. No plaintext is left
// in out unless the tag verified: a failed open leaves out as it was, or,
// where a one-pass variant opened while it authenticated (whole 512-byte
// pieces), holding the ciphertext again (so in place, out is the input as
// it was). out may equal in. A successful open ratchets ctx's key; a
// failed one leaves ctx as is.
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

// The functions of this section run the ladder of the variant set in use
// (crypto/variants.h): in four 64-bit limbs with MULX, ADCX and ADOX where
// the CPU has BMI2 and ADX, the portable ten-limb code otherwise. Both
// wipe what they held, including the stack below their frame.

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
// With a job, its hook runs on the caller's thread every 1024 block mixes
// (stage JOB_SCRYPT, 2N mixes per block of p in all); when it asks to stop,
// the working memory is wiped and freed, out is untouched, and the result
// is job_interrupted. Contract (unchecked): N a power of two >= 2, r >= 1,
// N*r*32 < 2^32, 128*r*(p+1) < 2^32.
const char *scrypt(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                   uint32_t N, uint32_t r, uint32_t p, uint8_t *out, size_t outlen,
                   const jobctl *job = nullptr);

// PBKDF2-HMAC-SHA-256 with one iteration (RFC 8018), the outer layer of
// scrypt, exposed for its own test vectors. Writes outlen bytes to out;
// wipes its own state.
void pbkdf2sha256(const void *pass, size_t passlen, const void *salt, uint32_t saltlen,
                  uint8_t *out, size_t outlen);

/// SHA-3 and SHAKE ///

// A Keccak-f[1600] sponge (FIPS 202) set up as SHA3-256, SHA3-512, SHAKE128
// or SHAKE256. Calling order: init, keccakabsorb any number of times (any
// split of the input gives the same result), keccakfinal once, then
// keccaksqueeze any number of times (any split of the output gives the same
// bytes). For SHA3-256 and SHA3-512 the first 32 or 64 output bytes are the
// digest. Holds what it absorbed: wipe it after secret input.
struct keccakctx {
    uint64_t s[25];     // lane x + 5y holds state bytes 8(x + 5y) .. 8(x + 5y) + 7
    uint32_t rate;      // bytes per block
    uint32_t pos;       // bytes absorbed into, or squeezed from, the current block
    uint8_t domain;     // domain bits and the first padding bit
};

void sha3_256init(keccakctx *ctx);
void sha3_512init(keccakctx *ctx);
void shake128init(keccakctx *ctx);
void shake256init(keccakctx *ctx);
// Absorbs len bytes; before keccakfinal only.
void keccakabsorb(keccakctx *ctx, const void *data, size_t len);
// Pads the input and turns ctx to squeezing.
void keccakfinal(keccakctx *ctx);
// Writes the next len output bytes; after keccakfinal only.
void keccaksqueeze(keccakctx *ctx, uint8_t *out, size_t len);

// One-shot digests and SHAKE256 output; each wipes its own state.
void sha3_256(uint8_t out[32], const void *data, size_t len);
void sha3_512(uint8_t out[64], const void *data, size_t len);
void shake256(uint8_t *out, size_t outlen, const void *data, size_t len);

/// ML-KEM-768 ///

// FIPS 203 with k = 3: encapsulation key ek (1184 bytes), decapsulation
// key dk (2400 bytes: the secret vector, ek, SHA3-256(ek) and z),
// ciphertext (1088 bytes), shared key K (32 bytes). No heap; the deepest
// call, decapsulation, takes about 11 KiB of stack (GCC -O2, x86-64; the
// hybrid unwrap adds under 0.5 KiB). Constant time with respect to d, z, m,
// dk and K; the matrix sampling branches only on ek's public seed. The
// transforms and the matrix sampling's Keccak permutations run the variant
// set in use (crypto/variants.h).

// ek and dk from the seeds d and z (ML-KEM.KeyGen_internal, Algorithm 16).
// Wipes its temporaries.
void mlkem768keygen(uint8_t ek[1184], uint8_t dk[2400], const uint8_t d[32],
                    const uint8_t z[32]);

// The encapsulation key check of FIPS 203 (section 7.2): returns 0 when
// eklen is 1184 and every encoded coefficient is below q = 3329, else -1.
int mlkem768checkek(const uint8_t *ek, size_t eklen);

// K and ct for ek and the 32-byte message m (ML-KEM.Encaps_internal,
// Algorithm 17). Returns 0, or -1 with nothing written when ek fails
// mlkem768checkek. Wipes its temporaries.
int mlkem768encaps(uint8_t K[32], uint8_t ct[1088], const uint8_t *ek, size_t eklen,
                   const uint8_t m[32]);

// K from ct under dk (ML-KEM.Decaps_internal, Algorithm 18, after the
// ciphertext length check of section 7.3): a ciphertext that does not
// re-encrypt to itself gives the implicit-rejection key SHAKE256(z || ct,
// 32); which key was chosen is not observable. Returns 0, or -1 with
// nothing written when ctlen is not 1088. dk must come from mlkem768keygen
// (its embedded hash of ek is not checked). Wipes its temporaries.
int mlkem768decaps(uint8_t K[32], const uint8_t dk[2400], const uint8_t *ct, size_t ctlen);

/// HPKE ///

// RFC 9180 base mode for the suite KEM 0x647a (ML-KEM-768 + X25519),
// HKDF-SHA-256, ChaCha20-Poly1305: the key schedule and single-message
// seal and open.
struct hpkectx {
    uint8_t key[32];
    uint8_t basenonce[12];
};

// Key schedule (RFC 9180 section 5.1, mode_base, no PSK) from the KEM's
// shared secret and infolen bytes of info (fewer than 2^32). Wipes its
// temporaries; the caller wipes ctx.
void hpkesetup(hpkectx *ctx, const uint8_t ss[32], const void *info, size_t infolen);

// The two steps of hpkesetup: the key_schedule_context, which depends on
// info alone (public), so that a caller with a fixed info computes it
// once; then the schedule from the shared secret and that context.
void hpkecontext(uint8_t context[65], const void *info, size_t infolen);
void hpkesetupcontext(hpkectx *ctx, const uint8_t ss[32], const uint8_t context[65]);

// Seals inlen bytes with the nonce for sequence number seq (base nonce XOR
// seq): inlen + 16 bytes to out. ad may be null when adlen is 0. Returns
// 0, or -1 (nothing written) when inlen is past the AEAD's block counter.
int hpkeseal(const hpkectx *ctx, uint64_t seq, uint8_t *out, const uint8_t *ad, size_t adlen,
              const uint8_t *in, size_t inlen);
// Opens inlen bytes (ciphertext and tag) for sequence number seq: as
// chacha20poly1305read, 0 with inlen - 16 bytes written, -1 when the tag
// does not verify, 1 when inlen is below 16 or past the block counter;
// nothing reaches out unless the tag verified.
int hpkeopen(const hpkectx *ctx, uint64_t seq, uint8_t *out, const uint8_t *ad, size_t adlen,
             const uint8_t *in, size_t inlen);

/// Hybrid post-quantum KEM ///

// ML-KEM-768 combined with X25519: a 32-byte seed expands to both key
// pairs; the recipient (public) is ek || pk_X, 1216 bytes; an encapsulation
// is ct_M || ct_X, 1120 bytes; the shared secret is SHA3-256(ss_M || ss_X
// || ct_X || pk_X || label), the label being the six bytes 5c 2e 2f 2f 5e
// 5c. A file key is wrapped to it with HPKE under the info
// "age-encryption.org/mlkem768x25519".

// An expanded identity. Holds secrets: wipe it when done.
struct pqidentity {
    uint8_t seed[32];         // what a key file stores
    uint8_t dk[2400];         // ML-KEM-768 decapsulation key
    uint8_t skx[32];          // X25519 secret
    uint8_t recipient[1216];  // ek || pk_X, the public recipient
};

// Expands seed: SHAKE256(seed, 96) = d || z || sk_X. Wipes its temporaries.
void pqexpand(pqidentity *id, const uint8_t seed[32]);

// Encapsulates to recipient with 64 bytes of randomness (32 for ML-KEM,
// then 32 for the ephemeral X25519 secret). Returns 0, or -1 when the
// recipient is refused (ek fails mlkem768checkek, or pk_X gives an all-zero
// X25519 secret); then ss and enc are zeroed. Wipes its temporaries.
int pqencapsseeded(uint8_t ss[32], uint8_t enc[1120], const uint8_t recipient[1216],
                   const uint8_t rand[64]);
// As pqencapsseeded with fresh randomness from randombuf; returns 1 when
// that fails.
int pqencaps(uint8_t ss[32], uint8_t enc[1120], const uint8_t recipient[1216]);

// Decapsulates enc with id. Returns 0, or -1 (ss zeroed) when the X25519
// share gives the all-zero secret, which the format treats as a header
// failure. A wrong ML-KEM ciphertext is not an error: it gives an
// unrelated ss (implicit rejection). Wipes its temporaries.
int pqdecaps(uint8_t ss[32], const uint8_t enc[1120], const pqidentity *id);

// Wraps a 16-byte file key to recipient: enc and the 32-byte HPKE body
// (ChaCha20-Poly1305 of the file key, sequence number 0, no associated
// data). Results as pqencaps; on -1, enc and body are zeroed. Wipes its
// temporaries.
int pqwrap(uint8_t enc[1120], uint8_t body[32], const uint8_t recipient[1216],
           const uint8_t filekey[16]);
// As pqwrap with the randomness of pqencapsseeded; results as that.
int pqwrapseeded(uint8_t enc[1120], uint8_t body[32], const uint8_t recipient[1216],
                 const uint8_t filekey[16], const uint8_t rand[64]);

// Unwraps (enc, body) with id. Returns 0 with the file key written; 1 when
// the body does not authenticate (the stanza is for another identity;
// filekey untouched); -1 when the X25519 share gives the all-zero secret (a
// header failure; filekey untouched). Wipes its temporaries.
int pqunwrap(uint8_t filekey[16], const uint8_t enc[1120], const uint8_t body[32],
             const pqidentity *id);

#endif
