// The ChaCha20 input state and double round of RFC 8439 2.3, shared by the
// portable code and the vector variants.
#ifndef TARNWELL_CRYPTO_CHACHA20CORE_H
#define TARNWELL_CRYPTO_CHACHA20CORE_H

#include <cstdint>

#include "crypto/loadstore.h"

// The state words for a key and nonce tail; words 12 and 13 (the 64-bit
// block counter) are set per block.
static inline void chacha20state(uint32_t state[16], const uint8_t key[32],
                                 const uint8_t noncetail[8])
{
    state[0] = 0x61707865;  // "expand 32-byte k"
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
    for (int i = 0; i < 8; i++)
        state[4 + i] = load32_le(key + 4 * i);
    state[14] = load32_le(noncetail);
    state[15] = load32_le(noncetail + 4);
}

// A column round, then a diagonal round. Q(a, b, c, d) applies the quarter
// round to the state words at those indices in whatever representation the
// caller keeps them: a macro rather than a template, so that it expands
// inside functions compiled for any instruction set.
#define CHACHA20_DOUBLEROUND(Q) \
    Q(0, 4, 8, 12);             \
    Q(1, 5, 9, 13);             \
    Q(2, 6, 10, 14);            \
    Q(3, 7, 11, 15);            \
    Q(0, 5, 10, 15);            \
    Q(1, 6, 11, 12);            \
    Q(2, 7, 8, 13);             \
    Q(3, 4, 9, 14)

// The twenty rounds of the block function.
#define CHACHA20_ROUNDS(Q)                        \
    for (int round_ = 0; round_ < 10; round_++) { \
        CHACHA20_DOUBLEROUND(Q);                  \
    }

#endif
