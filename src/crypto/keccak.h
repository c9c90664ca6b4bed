// The step constants of Keccak-f[1600] (FIPS 202 section 3.2), shared by
// the portable permutation (sha3.cpp) and its vector variant.
#ifndef TARNWELL_CRYPTO_KECCAK_H
#define TARNWELL_CRYPTO_KECCAK_H

#include <cstdint>

static inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> ((64 - n) & 63)); }

// The step constants, computed as FIPS 202 defines them (section 3.2).
struct keccakconsts {
    uint64_t rc[24];  // iota: round constants
    int rho[25];      // rho: rotation of lane x + 5y
    int pi[25];       // pi: lane x + 5y moves to lane y + 5((2x + 3y) mod 5)
};

constexpr keccakconsts keccakmakeconsts()
{
    keccakconsts k{};
    // rc(t): the bits of an LFSR over x^8 + x^6 + x^5 + x^4 + 1 (Algorithm 5);
    // bit j of round i's constant (bit position 2^j - 1) is rc(j + 7i).
    uint32_t r = 1;
    for (int t = 0; t < 7 * 24; t++) {
        int i = t / 7, j = t % 7;
        if (r & 1)
            k.rc[i] |= (uint64_t)1 << ((1 << j) - 1);
        r <<= 1;
        if (r & 0x100)
            r ^= 0x171;
    }
    // rho (Algorithm 2): lane (1, 0) turns by 1, and walking (x, y) ->
    // (y, 2x + 3y) the t-th lane turns by (t + 1)(t + 2) / 2.
    int x = 1, y = 0;
    for (int t = 0; t < 24; t++) {
        k.rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    // pi (Algorithm 3): A'[x, y] = A[x + 3y, x], so lane (x, y) of A lands
    // at (y, 2x + 3y) of A'.
    for (int lx = 0; lx < 5; lx++)
        for (int ly = 0; ly < 5; ly++)
            k.pi[lx + 5 * ly] = ly + 5 * ((2 * lx + 3 * ly) % 5);
    return k;
}

constexpr keccakconsts KECCAK = keccakmakeconsts();

#endif
