// The word order in which scrypt keeps its 16-word Salsa20 blocks while it
// mixes them: the diagonals of the 4 x 4 state, (x0, x5, x10, x15),
// (x4, x9, x14, x3), (x8, x13, x2, x7), (x12, x1, x6, x11). A column round
// then works on four whole rows of this order at once, which is how the
// vector variant runs four quarter rounds side by side; the portable code
// reads the words from the same places. Word 0 stays first, so Integerify
// reads the same word in either order.
#ifndef TARNWELL_CRYPTO_SALSA20_H
#define TARNWELL_CRYPTO_SALSA20_H

#include <cstdint>

// Word k of a block in RFC 7914's order sits at SALSA_DIAGONAL[k].
static const uint8_t SALSA_DIAGONAL[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

#endif
