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

#include "testutil.h"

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
