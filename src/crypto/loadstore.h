// Byte-order loads and stores and rotations shared by the SHA-256,
// ChaCha20-Poly1305 and scrypt code. Written byte by byte so that they are
// independent of the host's byte order and of alignment; compilers turn
// them into single (byte-swapping) loads and stores.
#ifndef TARNWELL_CRYPTO_LOADSTORE_H
#define TARNWELL_CRYPTO_LOADSTORE_H

#include <cstdint>

static inline uint32_t load32_le(const uint8_t *s)
{
    return (uint32_t)s[0] | ((uint32_t)s[1] << 8) | ((uint32_t)s[2] << 16) |
           ((uint32_t)s[3] << 24);
}

static inline uint64_t load64_le(const uint8_t *s)
{
    return (uint64_t)load32_le(s) | ((uint64_t)load32_le(s + 4) << 32);
}

static inline void store32_le(uint8_t *d, uint32_t v)
{
    d[0] = (uint8_t)v;
    d[1] = (uint8_t)(v >> 8);
    d[2] = (uint8_t)(v >> 16);
    d[3] = (uint8_t)(v >> 24);
}

static inline void store64_le(uint8_t *d, uint64_t v)
{
    store32_le(d, (uint32_t)v);
    store32_le(d + 4, (uint32_t)(v >> 32));
}

static inline uint32_t load32_be(const uint8_t *s)
{
    return ((uint32_t)s[0] << 24) | ((uint32_t)s[1] << 16) | ((uint32_t)s[2] << 8) |
           (uint32_t)s[3];
}

static inline void store32_be(uint8_t *d, uint32_t v)
{
    d[0] = (uint8_t)(v >> 24);
    d[1] = (uint8_t)(v >> 16);
    d[2] = (uint8_t)(v >> 8);
    d[3] = (uint8_t)v;
}

static inline void store64_be(uint8_t *d, uint64_t v)
{
    store32_be(d, (uint32_t)(v >> 32));
    store32_be(d + 4, (uint32_t)v);
}

static inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
static inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#endif
