// Base64 (RFC 4648, unwrapped and wrapped) and Bech32 (BIP 173): published
// vectors, the strict decoding rules, and encode/decode properties across
// lengths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "stream_testutil.h"
#include "testutil.h"

using streamtest::randbytes;
using streamtest::u8;

namespace {

const uint8_t GUARD = 0xa5;

// Size formulas the callers rely on.
uint64_t rawsize(uint64_t n) { return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0); }
uint64_t wrappedsize(uint64_t n)
{
    uint64_t c = (n + 2) / 3 * 4;
    return n ? c + (c + 63) / 64 : 1;
}

std::string enc(const std::string &data, int wrap)
{
    uint64_t cap = wrap ? wrappedsize(data.size()) : rawsize(data.size());
    std::string out(cap + 1, static_cast<char>(GUARD));
    uint64_t len = ~0ull;
    base64encode(u8(data), &out[0], data.size(), &len, wrap);
    EXPECT_EQ(len, cap);
    EXPECT_EQ(static_cast<uint8_t>(out[cap]), GUARD) << "wrote past the documented size";
    out.resize(len);
    return out;
}

// Decodes with an output buffer of exactly ceil(3 * length / 4) bytes and a
// guard byte after it. Returns false on refusal (outlength must stay put).
bool dec(const std::string &text, int wrap, std::string *out)
{
    uint64_t cap = (3 * text.size() + 3) / 4;
    std::vector<uint8_t> buf(cap + 1, GUARD);
    uint64_t len = 12345;
    int32_t ok = base64decode(text.data(), buf.data(), text.size(), &len, wrap);
    EXPECT_EQ(buf[cap], GUARD) << "wrote past ceil(3n/4)";
    if (!ok) {
        EXPECT_EQ(len, 12345u) << "outlength changed on refusal";
        return false;
    }
    out->assign(reinterpret_cast<char *>(buf.data()), len);
    return true;
}

/// Base64 ///

// RFC 4648 section 10.
struct rfcvector {
    const char *data, *raw, *wrapped;
};
const rfcvector rfc4648[] = {
    {"", "", "\n"},
    {"f", "Zg", "Zg==\n"},
    {"fo", "Zm8", "Zm8=\n"},
    {"foo", "Zm9v", "Zm9v\n"},
    {"foob", "Zm9vYg", "Zm9vYg==\n"},
    {"fooba", "Zm9vYmE", "Zm9vYmE=\n"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy\n"},
};

TEST(Base64, Rfc4648Vectors)
{
    for (const rfcvector &v : rfc4648) {
        std::string out;
        EXPECT_EQ(enc(v.data, 0), v.raw);
        EXPECT_EQ(enc(v.data, 1), v.wrapped);
        ASSERT_TRUE(dec(v.raw, 0, &out)) << v.raw;
        EXPECT_EQ(out, v.data);
        ASSERT_TRUE(dec(v.wrapped, 1, &out)) << v.wrapped;
        EXPECT_EQ(out, v.data);
    }
}

TEST(Base64, AlphabetIsStandardNotUrlSafe)
{
    std::string all;
    for (int i = 0; i < 64; i++) {
        // Bytes whose 6-bit groups run through every value in order.
        uint32_t w = (uint32_t(i) << 18) | (uint32_t(i) << 12) | (uint32_t(i) << 6) | i;
        all += static_cast<char>(w >> 16);
        all += static_cast<char>(w >> 8);
        all += static_cast<char>(w);
    }
    std::string text = enc(all, 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(text.substr(4 * i, 4),
                  std::string(4, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i]));
}

TEST(Base64, WrappedGeometry)
{
    std::string line48 = enc(randbytes(48, 1), 1);
    EXPECT_EQ(line48.size(), 65u);
    EXPECT_EQ(line48[64], '\n');

    std::string w49 = enc(randbytes(49, 2), 1);
    ASSERT_EQ(w49.size(), 65u + 5u);
    EXPECT_EQ(w49[64], '\n');
    EXPECT_EQ(w49.substr(67), "==\n");

    std::string block = enc(randbytes(12288, 3), 1);
    EXPECT_EQ(block.size(), 16640u);
    for (size_t i = 0; i < block.size(); i++)
        ASSERT_EQ(block[i] == '\n', i % 65 == 64) << i;
    EXPECT_EQ(block.find('='), std::string::npos);
}

// Every length up to a few lines plus a full armor block: both forms round
// trip, the unwrapped form has no "=" or "\n", the wrapped form has its
// lines where the layout puts them.
TEST(Base64, RoundTripAcrossLengths)
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; n++)
        lengths.push_back(n);
    for (size_t n : {12287, 12288, 12289, 6048, 6143})
        lengths.push_back(n);
    for (size_t n : lengths) {
        std::string data = randbytes(n, n + 100), back;
        std::string raw = enc(data, 0);
        EXPECT_EQ(raw.find_first_of("=\n"), std::string::npos);
        ASSERT_TRUE(dec(raw, 0, &back)) << n;
        EXPECT_EQ(back, data) << n;

        std::string wrapped = enc(data, 1);
        EXPECT_EQ(wrapped.back(), '\n');
        for (size_t i = 0; i + 1 < wrapped.size(); i++)
            ASSERT_EQ(wrapped[i] == '\n', i % 65 == 64) << n << " at " << i;
        ASSERT_TRUE(dec(wrapped, 1, &back)) << n;
        EXPECT_EQ(back, data) << n;
    }
}

struct decodecase {
    const char *name;
    std::string text;
    bool ok;
    std::string data;  // expected bytes when accepted
};

std::string line64(char c = 'A') { return std::string(64, c) + "\n"; }

TEST(Base64, UnwrappedRules)
{
    const decodecase cases[] = {
        {"empty", "", true, ""},
        {"single character", "Z", false, ""},
        {"4k+1 characters", "Zm9vY", false, ""},
        {"2 chars, zero low bits", "Zg", true, "f"},
        {"2 chars, 4 low bits set", "Zh", false, ""},
        {"2 chars, lowest bit set", "Zn", false, ""},
        {"3 chars, zero low bits", "Zm8", true, "fo"},
        {"3 chars, 2 low bits set", "Zm9", false, ""},
        {"3 chars, high spare bit set", "Zm+", false, ""},
        {"padding refused", "Zg==", false, ""},
        {"single padding refused", "Zm8=", false, ""},
        {"newline refused", "Zm9v\n", false, ""},
        {"space refused", "Zm9 v", false, ""},
        {"CR refused", "Zm9v\r", false, ""},
        {"url-safe minus", "-A", false, ""},
        {"url-safe underscore", "_A", false, ""},
        {"byte above z", "Zm9{", false, ""},
        {"byte below +", "Zm9*", false, ""},
        {"high byte", "Zm9\xc3", false, ""},
        {"NUL inside", std::string("Zm\0v", 4), false, ""},
        {"= inside data", "Zm=v", false, ""},
    };
    for (const decodecase &c : cases) {
        std::string out;
        EXPECT_EQ(dec(c.text, 0, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.data) << c.name;
        }
    }

    // The header MAC and X25519 values: 43 characters, 32 bytes, 2 spare
    // bits; file-key-sized values: 22 characters, 16 bytes, 4 spare bits.
    // Setting any spare bit of the last character is refused.
    const char *alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t n : {32, 16}) {
        std::string value = enc(randbytes(n, n), 0), out;
        ASSERT_EQ(value.size(), n == 32 ? 43u : 22u);
        ASSERT_TRUE(dec(value, 0, &out));
        EXPECT_EQ(out, randbytes(n, n));
        int spare = n == 32 ? 3 : 15;
        int v = static_cast<int>(strchr(alpha, value.back()) - alpha);
        for (int bits = 1; bits <= spare; bits++) {
            value.back() = alpha[(v & ~spare) | bits];
            EXPECT_FALSE(dec(value, 0, &out)) << n << " " << bits;
        }
    }
}

TEST(Base64, WrappedRules)
{
    const std::string full = line64('Q');  // 64 'Q' decode to 48 bytes
    std::string fullbytes;
    ASSERT_TRUE(dec(full, 1, &fullbytes));
    ASSERT_EQ(fullbytes.size(), 48u);
    // 46 and 47 bytes fill a whole line that ends in "==" or "=".
    const std::string b46 = randbytes(46, 46), b47 = randbytes(47, 47);
    const std::string full46 = enc(b46, 1), full47 = enc(b47, 1);
    ASSERT_EQ(full46.size(), 65u);
    ASSERT_EQ(full46.substr(62), "==\n");
    ASSERT_EQ(full47.substr(63), "=\n");

    const decodecase cases[] = {
        {"empty", "", true, ""},
        {"lone newline (empty last line)", "\n", true, ""},
        {"full line then empty line", full + "\n", true, fullbytes},
        {"short line", "Zm9vYg==\n", true, "foob"},
        {"one padding", "Zm9vYmE=\n", true, "fooba"},
        {"full line ending in ==", full46, true, b46},
        {"full line ending in =", full47, true, b47},
        {"full line ending in == then more", full46 + "Zm9v\n", false, ""},
        {"two full lines", full + full, true, fullbytes + fullbytes},
        {"last line without newline", "Zm9vYg==", false, ""},
        {"full line without newline", std::string(64, 'Q'), false, ""},
        {"CRLF line end", "Zm9vYg==\r\n", false, ""},
        {"CRLF after full line", std::string(64, 'Q') + "\r\n" + "Zm8\n", false, ""},
        {"63-character line first", std::string(63, 'Q') + "\n" + "Zm9vYg==\n", false, ""},
        {"65-character line", std::string(65, 'Q') + "\n", false, ""},
        {"blank line between lines", full + "\n" + full, false, ""},
        {"two empty lines", full + "\n\n", false, ""},
        {"text after padding", "Zg==Zg==\n", false, ""},
        {"three padding characters", "Zg===\n", false, ""},
        {"padding then newline then data", "Zm8=\nZm9v\n", false, ""},
        {"missing padding", "Zm9vYg\n", false, ""},
        {"non-canonical padding bits", "Zh==\n", false, ""},
        {"non-canonical single pad", "Zm9=\n", false, ""},
        {"lone data character", "Zm9vY===\n", false, ""},
        {"space in line", "Zm9 vYg=\n", false, ""},
        {"trailing space", "Zm9vYmE \n", false, ""},
        {"url-safe alphabet", "-_-_\n", false, ""},
        {"invalid character in a full line", full + std::string(30, 'Q') + "_" + std::string(33, 'Q') + "\n", false, ""},
        {"padding inside a full line", "Zg==" + std::string(60, 'Q') + "\n", false, ""},
        {"padding across a line end",
         std::string(63, 'Q') + "==\n", false, ""},
    };
    for (const decodecase &c : cases) {
        std::string out;
        EXPECT_EQ(dec(c.text, 1, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.data) << c.name;
        }
    }
}

/// Bech32 ///

// Decodes a writable copy. Returns false on refusal; *lowered receives the
// buffer afterwards.
bool b32dec(const std::string &text, std::string *data, uint64_t *hrplen,
            std::string *lowered = nullptr)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    uint8_t out[51 + 1];
    out[51] = GUARD;
    uint64_t outlen = 0, hl = 999;
    int32_t ok = bech32decode(buf.data(), out, &outlen, &hl);
    EXPECT_EQ(out[51], GUARD);
    if (lowered)
        *lowered = std::string(buf.data(), text.size());
    if (!ok) {
        EXPECT_EQ(hl, 999u) << "hrplength changed on refusal";
        return false;
    }
    EXPECT_LE(outlen, 51u);
    *data = tohex(out, outlen);
    *hrplen = hl;
    return true;
}

bool b32enc(const std::string &hrp, const std::string &data, std::string *out)
{
    char buf[91 + 1];
    buf[91] = static_cast<char>(GUARD);
    int32_t ok = bech32encode(hrp.c_str(), u8(data), data.size(), buf);
    EXPECT_EQ(static_cast<uint8_t>(buf[91]), GUARD);
    if (ok)
        *out = buf;
    return ok;
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// BIP 173 valid Bech32 strings, with the separator position and the bytes
// that regrouping the data part from 5 to 8 bits gives (leftover bits
// dropped). The last three are BIP 173 address vectors that are valid
// Bech32 strings (the address rules on top are not this layer's).
struct b32valid {
    const char *text;
    uint64_t hrplen;
    const char *hex;
};
const b32valid bip173valid[] = {
    {"A12UEL5L", 1, ""},
    {"a12uel5l", 1, ""},
    {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
     83, ""},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", 6, "00443214c74254b635cf84653a56d7c675be77df"},
    {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j", 1,
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000"},
    {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", 5,
     "c5f38b70305f519bf66d85fb6cf03058f3dde463ecd7918f2dc743918f2d"},
    {"?1ezyfcl", 1, ""},
    {"BC1SW50QA3JX3S", 2, "83a8f0"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", 2, "13a8f3b740cc8cb6a2a4a0e22e8d9d1918"},
    {"bc1gmk9yu", 2, ""},
};

TEST(Bech32, Bip173ValidStrings)
{
    for (const b32valid &v : bip173valid) {
        std::string data, lowered, again;
        uint64_t hrplen;
        ASSERT_TRUE(b32dec(v.text, &data, &hrplen, &lowered)) << v.text;
        EXPECT_EQ(hrplen, v.hrplen) << v.text;
        EXPECT_EQ(data, v.hex) << v.text;
        // Lowered in place; re-encoding the lower-case form gives it back.
        std::string lower = v.text;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lowered, lower);
        ASSERT_TRUE(b32enc(lower.substr(0, hrplen), unhex(v.hex), &again)) << v.text;
        EXPECT_EQ(again, lower);
    }
}

// BIP 173 invalid Bech32 strings: each is refused, for the reason BIP 173
// gives (this decoder's 90-character and case rules agree on every one).
TEST(Bech32, Bip173InvalidStrings)
{
    const char *invalid[] = {
        "\x20" "1nwldj5",  // HRP character out of range
        "\x7f" "1axkwrx",  // HRP character out of range
        "\x80" "1eym55h",  // HRP character out of range
        "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
        "pzry9x0s0muk",    // no separator
        "1pzry9x0s0muk",   // empty HRP
        "x1b4n0q5v",       // invalid data character
        "li1dgmt3",        // too short checksum
        "de1lg7wt\xff",    // invalid character in checksum
        "A1G7SGD8",        // checksum calculated with upper-case HRP
        "10a06t8",         // empty HRP
        "1qzzfhee",        // empty HRP
        "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5",  // address vector: invalid checksum
    };
    for (const char *s : invalid) {
        std::string data;
        uint64_t hrplen;
        EXPECT_FALSE(b32dec(s, &data, &hrplen)) << s;
    }
}

// BIP 350 vectors: valid under the Bech32m constant only.
TEST(Bech32, RefusesBech32m)
{
    for (const char *s : {"A1LQFN3A", "a1lqfn3a", "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
                          "?1v759aa"}) {
        std::string data;
        uint64_t hrplen;
        EXPECT_FALSE(b32dec(s, &data, &hrplen)) << s;
    }
}

TEST(Bech32, AgeKeyStringsRoundTrip)
{
    // From the age documentation and the age test kit.
    const std::string recipient = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";
    const std::string identity =
        "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
    std::string data, lowered, again;
    uint64_t hrplen;

    ASSERT_TRUE(b32dec(recipient, &data, &hrplen));
    EXPECT_EQ(hrplen, 3u);
    EXPECT_EQ(data, "07e22f5e44a542e8dc8e753a42251e1010cc79d192b3f71c5b1c95645209997a");
    ASSERT_TRUE(b32enc("age", unhex(data), &again));
    EXPECT_EQ(again, recipient);

    ASSERT_TRUE(b32dec(identity, &data, &hrplen, &lowered));
    EXPECT_EQ(hrplen, 15u);
    EXPECT_EQ(data, "ca1626252c53cf1a4dc46695e7fcc46594cb4ccadedb6712dfda0753f3ae355e");
    EXPECT_EQ(lowered.substr(0, 16), "age-secret-key-1");
    ASSERT_TRUE(b32enc("age-secret-key-", unhex(data), &again));
    ASSERT_EQ(again.size(), 74u);
    for (char &c : again)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(again, identity);

    // Fresh 32-byte keys: 62 and 74 characters, lower case, and back.
    for (uint64_t seed = 0; seed < 64; seed++) {
        std::string key = randbytes(32, seed);
        for (const char *hrp : {"age", "age-secret-key-"}) {
            std::string text, back;
            ASSERT_TRUE(b32enc(hrp, key, &text));
            EXPECT_EQ(text.size(), strlen(hrp) == 3 ? 62u : 74u);
            for (char c : text)
                EXPECT_FALSE(c >= 'A' && c <= 'Z');
            ASSERT_TRUE(b32dec(text, &back, &hrplen));
            EXPECT_EQ(back, tohex(u8(key), 32));
        }
    }
}

TEST(Bech32, DecodeRules)
{
    std::string data, lowered;
    uint64_t hrplen;
    const std::string recipient = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";

    // The 4 bits left over after a 32-byte key must be zero: of the 16
    // spellings that differ only in them (checksum recomputed), the
    // canonical one alone is accepted.
    ASSERT_TRUE(b32dec(recipient, &data, &hrplen));
    EXPECT_EQ(data, "07e22f5e44a542e8dc8e753a42251e1010cc79d192b3f71c5b1c95645209997a");
    EXPECT_EQ(bech32respell(recipient, 0), recipient);
    EXPECT_FALSE(b32dec("age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9a9fytt4f", &data, &hrplen));
    for (uint32_t bits = 1; bits < 16; bits++)
        EXPECT_FALSE(b32dec(bech32respell(recipient, bits), &data, &hrplen)) << bits;

    // Upper case is accepted and lowered in place; mixed case is refused
    // and stays partly lowered.
    std::string upper = recipient;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(b32dec(upper, &data, &hrplen, &lowered));
    EXPECT_EQ(lowered, recipient);
    std::string mixed = upper;
    mixed[10] = static_cast<char>(tolower(static_cast<unsigned char>(mixed[10])));
    EXPECT_FALSE(b32dec(mixed, &data, &hrplen, &lowered));
    EXPECT_EQ(lowered, recipient);

    // A checksum error in any single character is caught.
    for (size_t i = 4; i < recipient.size(); i++) {
        std::string bent = recipient;
        bent[i] = bent[i] == 'q' ? 'p' : 'q';
        EXPECT_FALSE(b32dec(bent, &data, &hrplen)) << i;
    }

    const decodecase cases[] = {
        {"empty", "", false, ""},
        {"only a separator", "1", false, ""},
        {"separator and 6 characters", "a12uel5l", true, ""},
        {"separator and 5 characters", "a12uel5", false, ""},
        {"91 characters", "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", false, ""},
        {"b in data", "a1b2uel5l", false, ""},
        {"space in data", "a12ue l5l", false, ""},
    };
    for (const decodecase &c : cases)
        EXPECT_EQ(b32dec(c.text, &data, &hrplen), c.ok) << c.name;
}

TEST(Bech32, EncodeLimits)
{
    std::string out;
    // 90 characters at most: hrp + 1 + ceil(8n/5) + 6.
    EXPECT_TRUE(b32enc("a", std::string(51, '\x01'), &out));  // 1 + 1 + 82 + 6 = 90
    EXPECT_EQ(out.size(), 90u);
    EXPECT_FALSE(b32enc("ab", std::string(51, '\x01'), &out));
    EXPECT_FALSE(b32enc("a", std::string(52, '\x01'), &out));
    EXPECT_FALSE(b32enc(std::string(84, 'a'), "", &out));
    EXPECT_TRUE(b32enc(std::string(83, 'a'), "", &out));
    EXPECT_FALSE(b32enc("a", std::string(1000000, '\0'), &out));
    // HRP characters must lie in 33..126.
    EXPECT_FALSE(b32enc("a b", "x", &out));
    EXPECT_FALSE(b32enc("a\x7f", "x", &out));
    EXPECT_FALSE(b32enc("\x80", "x", &out));
    EXPECT_TRUE(b32enc("!~", "x", &out));
    // The hrp is copied as given, without a change of case.
    ASSERT_TRUE(b32enc("AGE", "x", &out));
    EXPECT_EQ(out.substr(0, 4), "AGE1");
    // Empty data: hrp, separator, checksum.
    ASSERT_TRUE(b32enc("a", "", &out));
    EXPECT_EQ(out, "a12uel5l");
}

// The hybrid recipient string is the one longer than 90 characters: its
// length is passed as the limit, and the default limit refuses it both ways.
TEST(Bech32, LimitRaisedForTheHybridRecipient)
{
    const std::string key = randbytes(1216, 9);
    std::vector<char> text(1960 + 1);
    text[1960] = static_cast<char>(GUARD);
    EXPECT_EQ(bech32encode("age1pq", u8(key), key.size(), text.data()), 0);
    EXPECT_EQ(bech32encode("age1pq", u8(key), key.size(), text.data(), 1958), 0);
    ASSERT_EQ(bech32encode("age1pq", u8(key), key.size(), text.data(), 1959), 1);
    EXPECT_EQ(static_cast<uint8_t>(text[1960]), GUARD);
    const std::string canonical(text.data());
    ASSERT_EQ(canonical.size(), 1959u);
    EXPECT_EQ(canonical.substr(0, 7), "age1pq1");

    // Decoded into a buffer of exactly 5 * (1959 - 8) / 8 bytes.
    auto decode = [&](std::string t, uint64_t maxlen, std::string *data) {
        std::vector<uint8_t> out(1219 + 1);
        out[1219] = GUARD;
        uint64_t n = 0, hl = 0;
        int32_t ok = bech32decode(&t[0], out.data(), &n, &hl, maxlen);
        EXPECT_EQ(out[1219], GUARD);
        if (ok)
            *data = std::string(reinterpret_cast<char *>(out.data()), n);
        return ok && hl == 6;
    };
    std::string data;
    EXPECT_FALSE(decode(canonical, BECH32_MAXLEN, &data));
    EXPECT_FALSE(decode(canonical, 1958, &data));
    ASSERT_TRUE(decode(canonical, 1959, &data));
    EXPECT_EQ(data, key);
    // Two bits are left over; every other spelling of them is refused.
    for (uint32_t bits = 1; bits < 4; bits++)
        EXPECT_FALSE(decode(bech32respell(canonical, bits), 1959, &data)) << bits;
}

} // namespace
