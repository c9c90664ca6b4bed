// Helpers shared by every native suite: byte strings and hex.
#ifndef TARNWELL_TESTUTIL_H
#define TARNWELL_TESTUTIL_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// The suites run on POSIX systems and on Windows. A test that needs what
// only one of them has (fork, signals, /proc, tmpfs mounts, read(2) and
// write(2) interposed; device names, delete dispositions) compiles its
// body for that family alone and is skipped elsewhere with the reason,
// rather than left out silently:
//   #ifdef _WIN32
//       GTEST_SKIP() << POSIX_ONLY "signal masks";
//   #else
//       ...
//   #endif
#define POSIX_ONLY "POSIX systems only: "
#define WINDOWS_ONLY "Windows only: "

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
// The POSIX calls the suites use, in the forms the Windows C runtime has.
inline int mkdir(const char *path, int) { return _mkdir(path); }
inline int pipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY); }
#else
#ifndef O_BINARY
#define O_BINARY 0  // no text mode to leave
#endif
#endif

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

// Another spelling of a lower-case Bech32 string: `bits` XORed into the
// 5-bit value of its last data character, the checksum recomputed (BIP 173,
// written plainly). With bits below 2^k, where k bits are left over after
// the last byte, the decoded bytes are the same; only the leftover bits
// change.
inline std::string bech32respell(const std::string &text, uint32_t bits)
{
    static const char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    size_t sep = text.rfind('1');
    std::vector<uint32_t> values;
    for (size_t i = 0; i < sep; i++)
        values.push_back(static_cast<uint8_t>(text[i]) >> 5);
    values.push_back(0);
    for (size_t i = 0; i < sep; i++)
        values.push_back(static_cast<uint8_t>(text[i]) & 31);
    std::string out = text.substr(0, sep + 1);
    for (size_t i = sep + 1; i + 6 < text.size(); i++) {
        uint32_t v = static_cast<uint32_t>(std::string(charset).find(text[i]));
        if (i + 7 == text.size())
            v ^= bits;
        values.push_back(v);
        out += charset[v];
    }
    for (int i = 0; i < 6; i++)
        values.push_back(0);
    uint32_t chk = 1;
    for (uint32_t v : values) {
        static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                        0x2a1462b3};
        uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int k = 0; k < 5; k++)
            if ((top >> k) & 1)
                chk ^= gen[k];
    }
    chk ^= 1;
    for (int i = 0; i < 6; i++)
        out += charset[(chk >> (5 * (5 - i))) & 31];
    return out;
}

#endif
