// Bech32 of BIP 173 with its checksum constant 1 (not the Bech32m constant
// of BIP 350). Identity strings carry secret keys (X25519 keys and hybrid
// seeds), so the data and checksum characters are mapped to and from their
// 5-bit values without table lookups or branches that depend on them; only
// the outcome (accepted or refused), the lengths and the public
// human-readable part steer control flow.
#include <cstring>

#include "stream/stream.h"

namespace {

const char b32charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
const uint32_t B32_INVALID = 64; // any value above 31 means "not in the set"

// All ones when a == b, else 0. Operands below 2^31.
inline uint32_t cteq(uint32_t a, uint32_t b)
{
    uint32_t x = a ^ b;
    return ((x | (0u - x)) >> 31) - 1;
}

// 1 when lo <= c <= hi, else 0, for c, lo, hi below 2^31.
inline uint32_t ctrange(uint32_t c, uint32_t lo, uint32_t hi)
{
    return ((c - lo) >> 31 ^ 1) & ((hi - c) >> 31 ^ 1);
}

// The character of a 5-bit value, found by scanning the whole set.
inline char b32char(uint32_t v)
{
    uint32_t c = 0;
    for (uint32_t i = 0; i < 32; i++)
        c |= static_cast<uint8_t>(b32charset[i]) & cteq(v, i);
    return static_cast<char>(c);
}

// The 5-bit value of a (lower-case) character, or B32_INVALID.
inline uint32_t b32value(uint32_t c)
{
    uint32_t v = 0, found = 0;
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t m = cteq(c, static_cast<uint8_t>(b32charset[i]));
        v |= i & m;
        found |= m;
    }
    return v | (~found & B32_INVALID);
}

// One BIP 173 checksum step: shift in a 5-bit value and fold in the
// generator constants selected by the five bits shifted out, with masks
// rather than branches.
inline uint32_t polymod(uint32_t chk, uint32_t v)
{
    static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; i++)
        chk ^= gen[i] & (0u - ((top >> i) & 1));
    return chk;
}

// Feeds the human-readable part as BIP 173 expands it: the high 3 bits of
// every character, a 0, then the low 5 bits of every character. False when
// a character lies outside 33..126.
bool hrpexpand(const uint8_t *hrp, uint64_t n, uint32_t *chk)
{
    for (uint64_t i = 0; i < n; i++) {
        if (hrp[i] < 33 || hrp[i] > 126)
            return false;
        *chk = polymod(*chk, hrp[i] >> 5);
    }
    *chk = polymod(*chk, 0);
    for (uint64_t i = 0; i < n; i++)
        *chk = polymod(*chk, hrp[i] & 31);
    return true;
}

} // namespace

int32_t bech32encode(const char *hrp, const uint8_t *data, uint64_t length, char *out,
                     uint64_t maxlen)
{
    uint64_t h = strlen(hrp);
    // Bounded first, so that 8 * length cannot overflow.
    if (h > maxlen || length > maxlen || h + (8 * length + 4) / 5 + 7 > maxlen)
        return 0;
    memcpy(out, hrp, h);
    out[h] = '1';
    uint32_t chk = 1;
    if (!hrpexpand(reinterpret_cast<const uint8_t *>(hrp), h, &chk))
        return 0;
    uint64_t o = h + 1;
    uint32_t acc = 0, bits = 0;
    for (uint64_t i = 0; i < length; i++) {
        acc = ((acc << 8) | data[i]) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            uint32_t v = (acc >> bits) & 31;
            chk = polymod(chk, v);
            out[o++] = b32char(v);
        }
    }
    if (bits > 0) {
        uint32_t v = (acc << (5 - bits)) & 31;
        chk = polymod(chk, v);
        out[o++] = b32char(v);
    }
    for (int i = 0; i < 6; i++)
        chk = polymod(chk, 0);
    chk ^= 1;
    for (int i = 0; i < 6; i++)
        out[o++] = b32char((chk >> (5 * (5 - i))) & 31);
    out[o] = 0;
    return 1;
}

int32_t bech32decode(char *text, uint8_t *out, uint64_t *outlength, uint64_t *hrplength,
                     uint64_t maxlen)
{
    if (!text[0])
        return 0;

    // One pass: lower upper-case letters in place, note both cases, and find
    // the last "1" (the separator; "1" is never a data character).
    uint8_t *t = reinterpret_cast<uint8_t *>(text);
    uint64_t len = 0, sep = 0;
    uint32_t upper = 0, lower = 0, hassep = 0;
    for (; t[len]; len++) {
        uint32_t c = t[len];
        uint32_t up = ctrange(c, 'A', 'Z');
        lower |= ctrange(c, 'a', 'z');
        upper |= up;
        t[len] = static_cast<uint8_t>(c | (up << 5));
        uint64_t one = cteq(c, '1') & 1;
        sep ^= (sep ^ len) & (0 - one);
        hassep |= static_cast<uint32_t>(one);
    }
    if (upper && lower)
        return 0;
    if (!hassep || sep == 0 || len > maxlen || len - sep - 1 < 6)
        return 0;

    uint32_t chk = 1;
    if (!hrpexpand(t, sep, &chk))
        return 0;

    uint64_t end = len - 6, o = 0;
    uint32_t acc = 0, bits = 0;
    for (uint64_t i = sep + 1; i < end; i++) {
        uint32_t v = b32value(t[i]);
        if (v > 31)
            return 0;
        chk = polymod(chk, v);
        acc = ((acc << 5) | v) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    // The bits left over after the last byte (fewer than 8) must be zero:
    // otherwise 2^bits spellings would name the same key. They are secret
    // in an identity string, so they join the checksum in one test.
    uint32_t pad = acc & ((1u << bits) - 1);
    *outlength = o;
    for (uint64_t i = end; i < len; i++) {
        uint32_t v = b32value(t[i]);
        if (v > 31)
            return 0;
        chk = polymod(chk, v);
    }
    if ((chk ^ 1) | pad)
        return 0;
    *hrplength = sep;
    return 1;
}
