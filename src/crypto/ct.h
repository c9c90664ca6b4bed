// Constant-time helpers for the crypto code. A mask is 0 or all ones; no
// helper branches on or indexes by the bytes it is given, only on the
// public length.
#ifndef TARNWELL_CRYPTO_CT_H
#define TARNWELL_CRYPTO_CT_H

#include <cstddef>
#include <cstdint>

// 0xff when the n bytes at a and b are equal, else 0. Reads every byte.
static inline uint8_t ct_eqmask(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint32_t d = 0;
    for (size_t i = 0; i < n; i++)
        d |= (uint32_t)(a[i] ^ b[i]);
    // d - 1 borrows into the upper bits exactly when d is 0.
    return (uint8_t)((d - 1) >> 8);
}

// 0xff when x is nonzero, else 0.
static inline uint8_t ct_nonzeromask(uint32_t x)
{
    return (uint8_t)(0 - ((x | (0 - x)) >> 31));
}

// dst = src where mask is 0xff, dst unchanged where it is 0; n bytes.
static inline void ct_select(uint8_t *dst, const uint8_t *src, size_t n, uint8_t mask)
{
    for (size_t i = 0; i < n; i++)
        dst[i] ^= mask & (dst[i] ^ src[i]);
}

#endif
