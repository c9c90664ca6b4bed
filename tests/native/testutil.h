// Helpers shared by every native suite: byte strings and hex.
#ifndef TARNWELL_TESTUTIL_H
#define TARNWELL_TESTUTIL_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Decodes hex text (either case, no separators); throws on malformed input
// so that a typo in a vector table fails loudly.
inline bytes unhex(const std::string &s)
{
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (s.size() % 2 != 0)
        throw std::invalid_argument("odd hex length");
    bytes out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
    return out;
}

inline std::string tohex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string tohex(const bytes &b) { return tohex(b.data(), b.size()); }

#endif
