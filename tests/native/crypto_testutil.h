// Small helpers shared by the crypto test suites: hex conversion and
// reading vendored test data.
#ifndef TARNWELL_CRYPTO_TESTUTIL_H
#define TARNWELL_CRYPTO_TESTUTIL_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/variants.h"
#include "testutil.h"

// Every ChaCha20-Poly1305 variant set this CPU runs, portable first.
inline std::vector<const cryptovariant *> cryptovariants()
{
    std::vector<const cryptovariant *> v;
    for (const char *name : {"portable", "avx2", "avx512", "neon"})
        if (const cryptovariant *c = cryptovariant_named(name))
            v.push_back(c);
    return v;
}

inline bytes frombytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// Deterministic filler so failures reproduce.
inline bytes pattern(size_t n, uint32_t seed = 1)
{
    bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

// Contents of a file under the vendored test data directory.
inline std::string readtestdata(const std::string &rel)
{
    std::ifstream f(std::string(TW_TESTDATA) + "/" + rel, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot open test data " + rel);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#endif
