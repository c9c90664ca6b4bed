// Base64 of RFC 4648 with the standard alphabet (section 4), in two forms:
// unwrapped (no padding, no newlines; age header values) and wrapped ("="
// padding, 64-character lines each ended by "\n"; the ASCII armor body).
// Decoding is strict: only canonical text is accepted, so that every byte
// string has exactly one accepted encoding.
#include "stream/stream.h"

namespace {

constexpr char b64alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const uint8_t B64_INVALID = 128;
const uint64_t B64_LINE = 64;     // characters per wrapped line
const uint64_t B64_FULLLINE = 65; // the same with its "\n"

// Byte value -> 6-bit value, B64_INVALID for anything outside the alphabet
// ("=" included: padding is dealt with apart from data characters).
struct b64table {
    uint8_t v[256];
    constexpr b64table() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = B64_INVALID;
        for (int i = 0; i < 64; i++)
            v[static_cast<uint8_t>(b64alphabet[i])] = static_cast<uint8_t>(i);
    }
};
constexpr b64table b64dec;

// Decoder state: the bits not yet emitted and the number of data
// characters taken so far.
struct b64state {
    uint32_t acc;
    uint64_t m;
    uint64_t o;
};

// Takes one 6-bit value; a byte is stored as soon as its last bits arrive.
inline void b64take(b64state &s, uint32_t v, uint8_t *out)
{
    s.acc = ((s.acc << 6) | v) & 0xffffff;
    s.m++;
    switch (s.m & 3) {
    case 2:
        out[s.o++] = static_cast<uint8_t>(s.acc >> 4);
        break;
    case 3:
        out[s.o++] = static_cast<uint8_t>(s.acc >> 2);
        break;
    case 0:
        out[s.o++] = static_cast<uint8_t>(s.acc);
        break;
    default:
        break;
    }
}

// The common end rule: a dangling single character is never valid, and the
// unused low bits of a final partial group must be zero (RFC 4648 section
// 3.5, canonical encoding).
inline bool b64finish(const b64state &s)
{
    switch (s.m & 3) {
    case 1:
        return false;
    case 2:
        return (s.acc & 0xf) == 0;
    case 3:
        return (s.acc & 0x3) == 0;
    default:
        return true;
    }
}

// The value of an alphabet byte, or B64_INVALID.
inline uint32_t b64value(uint8_t c) { return b64dec.v[c]; }

// Fast path: decodes up to `groups` whole groups of 4 alphabet characters
// into 3 bytes each. Returns the number done; it stops before the first
// group holding anything else, which the exact rules then deal with.
inline uint64_t b64groups(const uint8_t *t, uint64_t groups, uint8_t *out)
{
    for (uint64_t g = 0; g < groups; g++, t += 4, out += 3) {
        uint32_t a = b64dec.v[t[0]], b = b64dec.v[t[1]], c = b64dec.v[t[2]], d = b64dec.v[t[3]];
        if ((a | b | c | d) & B64_INVALID)
            return g;
        uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<uint8_t>(w >> 16);
        out[1] = static_cast<uint8_t>(w >> 8);
        out[2] = static_cast<uint8_t>(w);
    }
    return groups;
}

} // namespace

void base64encode(const uint8_t *data, char *out, uint64_t length, uint64_t *outlength,
                  int32_t wrap)
{
    uint64_t o = 0, g = 0, i = 0;
    // Groups of 4 characters never straddle a line: a line is 16 groups.
    for (; i + 3 <= length; i += 3, g++) {
        if (wrap && g > 0 && g % 16 == 0)
            out[o++] = '\n';
        uint32_t w = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[o++] = b64alphabet[w >> 18];
        out[o++] = b64alphabet[(w >> 12) & 63];
        out[o++] = b64alphabet[(w >> 6) & 63];
        out[o++] = b64alphabet[w & 63];
    }
    uint64_t rest = length - i;
    if (rest > 0) {
        if (wrap && g > 0 && g % 16 == 0)
            out[o++] = '\n';
        uint32_t w = uint32_t(data[i]) << 16;
        if (rest == 2)
            w |= uint32_t(data[i + 1]) << 8;
        out[o++] = b64alphabet[w >> 18];
        out[o++] = b64alphabet[(w >> 12) & 63];
        if (rest == 2)
            out[o++] = b64alphabet[(w >> 6) & 63];
        if (wrap) {
            out[o++] = '=';
            if (rest == 1)
                out[o++] = '=';
        }
    }
    if (wrap)
        out[o++] = '\n';
    *outlength = o;
}

int32_t base64decode(const char *text, uint8_t *out, uint64_t length, uint64_t *outlength,
                     int32_t wrap)
{
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);

    if (!wrap) {
        uint64_t g = b64groups(t, length / 4, out);
        b64state s = {0, 4 * g, 3 * g};
        for (uint64_t p = 4 * g; p < length; p++) {
            uint32_t v = b64value(t[p]);
            if (t[p] == '=' || v == B64_INVALID)
                return 0;
            b64take(s, v, out);
        }
        if (!b64finish(s))
            return 0;
        *outlength = s.o;
        return 1;
    }

    // Wrapped: every line but the last is exactly 64 characters and "\n";
    // a short last line, padding included, is a multiple of 4 characters
    // and "\n". This length rule alone refuses most malformed layouts.
    uint64_t r = length % B64_FULLLINE;
    if (r != 0 && (r - 1) % 4 != 0)
        return 0;
    // Whole lines of 16 plain groups take the fast path; the exact rules
    // below take over from the first line that is anything else.
    uint64_t line = 0;
    for (; line < length / B64_FULLLINE; line++) {
        const uint8_t *l = t + line * B64_FULLLINE;
        if (l[B64_LINE] != '\n' || b64groups(l, 16, out + line * 48) != 16)
            break;
    }
    b64state s = {0, line * B64_LINE, line * 48};
    uint64_t p = line * B64_FULLLINE;
    for (; p < length; p++) {
        uint8_t c = t[p];
        if ((p + 1) % B64_FULLLINE == 0) {
            if (c != '\n')
                return 0;
            continue;
        }
        if (c == '=')
            break;
        if (c == '\n') {
            // Only the newline that closes a short last line (when the
            // text is whole lines, its last byte is a line-end position).
            if (p + 1 != length)
                return 0;
            break;
        }
        uint32_t v = b64value(c);
        if (v == B64_INVALID)
            return 0;
        b64take(s, v, out);
    }
    if (p < length && t[p] == '=') {
        // "=" or "==" and the closing "\n", nothing else.
        uint64_t tail = length - p;
        if (tail > 3 || t[length - 1] != '\n')
            return 0;
        // A line-end position inside the padding still needs its "\n".
        for (uint64_t q = p; q + 1 < length; q++)
            if (t[q] != '=' || (q + 1) % B64_FULLLINE == 0)
                return 0;
    }
    if (!b64finish(s))
        return 0;
    *outlength = s.o;
    return 1;
}
