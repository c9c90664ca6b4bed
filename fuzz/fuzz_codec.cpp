// The Base64 and Bech32 codecs, and the recipient and identity string
// decoders built on Bech32.
//
// Input: one mode byte, then the text (or data) to work on.
// Properties:
//  - canonical round trip: text that a decoder accepts is exactly what the
//    encoder makes of the decoded bytes (Bech32: of the lowered text, and
//    only when no data bits are left over after the last byte; the two
//    wrapped Base64 texts the decoder also accepts for "no more bytes" are
//    listed below);
//  - everything the encoders make is accepted and decodes back;
//  - bech32decode agrees with a plain reference decoder of BIP 173 (with
//    this library's rules: at most 90 characters, leftover bits unchecked)
//    and lowers the text in place;
//  - no decoder writes beyond the output size its contract names (the
//    buffers are heap blocks of exactly that size, watched by ASan).
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>

#include "fuzz_util.h"

using namespace fz;

namespace {

const char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t refpolymod(const std::vector<uint8_t> &values)
{
    static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t v : values) {
        uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; i++)
            if ((top >> i) & 1)
                chk ^= gen[i];
    }
    return chk;
}

// BIP 173 decoding, written plainly. Returns false on refusal.
bool refdecode(std::string s, bytes &data, size_t &hrplen)
{
    if (s.empty() || s.size() > 90)
        return false;
    bool up = false, low = false;
    for (char &c : s) {
        up |= c >= 'A' && c <= 'Z';
        low |= c >= 'a' && c <= 'z';
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    if (up && low)
        return false;
    size_t sep = s.rfind('1');
    if (sep == std::string::npos || sep == 0 || s.size() - sep - 1 < 6)
        return false;
    std::vector<uint8_t> values;
    for (size_t i = 0; i < sep; i++) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 33 || c > 126)
            return false;
        values.push_back(c >> 5);
    }
    values.push_back(0);
    for (size_t i = 0; i < sep; i++)
        values.push_back(static_cast<uint8_t>(s[i]) & 31);
    data.clear();
    uint32_t acc = 0, bits = 0;
    for (size_t i = sep + 1; i < s.size(); i++) {
        const char *p = s[i] ? strchr(CHARSET, s[i]) : nullptr;
        if (!p)
            return false;
        uint8_t v = static_cast<uint8_t>(p - CHARSET);
        values.push_back(v);
        if (i < s.size() - 6) {
            acc = (acc << 5) | v;
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                data.push_back(static_cast<uint8_t>(acc >> bits));
            }
        }
    }
    if (refpolymod(values) != 1)
        return false;
    hrplen = sep;
    return true;
}

std::string lowered(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// Base64 text made by the encoder.
std::string encode64(const bytes &data, int wrap)
{
    size_t n = data.size();
    size_t size = wrap ? 4 * ((n + 2) / 3) + (4 * ((n + 2) / 3) + 63) / 64 + (n == 0)
                       : 4 * (n / 3) + (n % 3 ? n % 3 + 1 : 0);
    std::unique_ptr<char[]> out(new char[size ? size : 1]);
    uint64_t len = ~0ull;
    base64encode(data.data(), out.get(), n, &len, wrap);
    FZ_CHECK(len == size, "base64encode writes the size its contract names");
    return std::string(out.get(), len);
}

// Decodes into a heap block of exactly ceil(3 * length / 4) bytes.
bool decode64(const std::string &text, int wrap, bytes &out)
{
    size_t size = (3 * text.size() + 3) / 4;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    uint64_t len = ~0ull;
    if (!base64decode(text.data(), buf.get(), text.size(), &len, wrap)) {
        FZ_CHECK(len == ~0ull, "a refused text leaves outlength untouched");
        return false;
    }
    FZ_CHECK(len <= size, "decoded length within the buffer");
    out.assign(buf.get(), buf.get() + len);
    return true;
}

void base64_text(const std::string &text, int wrap)
{
    bytes out;
    if (!decode64(text, wrap, out))
        return;
    std::string again = encode64(out, wrap);
    if (again == text)
        return;
    // Wrapped text may also end with an empty last line, or be empty; both
    // add no bytes.
    bool emptyline = wrap && text.size() == again.size() + 1 && text.back() == '\n' &&
                     text.compare(0, again.size(), again) == 0 && again.size() % 65 == 0;
    bool empty = wrap && text.empty() && out.empty();
    FZ_CHECK(emptyline || empty, "accepted Base64 is canonical");
}

void bech32_text(const std::string &input)
{
    std::string text(input.c_str());  // up to the first NUL, as the decoder reads it
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<uint8_t[]> out(new uint8_t[51]);
    uint64_t outlen = 0, hrplen = ~0ull;
    int32_t ok = bech32decode(buf.get(), out.get(), &outlen, &hrplen);
    FZ_CHECK(ok == 0 || ok == 1, "bech32decode returns 1 or 0");
    if (!text.empty())
        FZ_CHECK(std::string(buf.get()) == lowered(text), "bech32decode lowers in place");

    bytes ref;
    size_t refhrp = 0;
    bool refok = refdecode(text, ref, refhrp);
    FZ_CHECK(refok == (ok == 1), "bech32decode agrees with the reference");
    if (!ok) {
        FZ_CHECK(hrplen == ~0ull, "a refused text leaves hrplength untouched");
        return;
    }
    FZ_CHECK(hrplen == refhrp && bytes(out.get(), out.get() + outlen) == ref,
             "bech32decode gives the reference's bytes");

    // Canonical round trip: no data bits left over beyond the last byte's
    // padding, and that padding zero.
    size_t datachars = text.size() - hrplen - 1 - 6;
    size_t padbits = datachars * 5 - outlen * 8;
    std::string hrp = lowered(text.substr(0, hrplen));
    char again[91];
    FZ_CHECK(bech32encode(hrp.c_str(), out.get(), outlen, again) == 1, "re-encoding works");
    if (padbits < 5) {
        const char *last = strchr(CHARSET, lowered(text)[hrplen + datachars]);
        bool padzero = datachars == 0 || ((last - CHARSET) & ((1u << padbits) - 1)) == 0;
        if (padzero)
            FZ_CHECK(std::string(again) == lowered(text), "accepted Bech32 is canonical");
    }
}

// Recipient and identity strings, in the writable buffers they need.
void key_text(const std::string &text)
{
    char buf[91] = {0};
    memcpy(buf, text.data(), std::min<size_t>(text.size(), 90));
    uint8_t key[32];
    char enc[91];
    if (x25519pubkey(buf, key)) {
        FZ_CHECK(bech32encode("age", key, 32, enc) == 1, "recipient re-encodes");
        // 52 data characters carry 260 bits: 4 leftover bits, unchecked.
        std::string t(text.c_str());
        FZ_CHECK(t.size() == 62 && t.compare(0, 4, "age1") == 0, "recipient shape");
        FZ_CHECK(memcmp(enc, t.data(), 55) == 0, "recipient key bits round-trip");
    }
    char idbuf[91] = {0};
    memcpy(idbuf, text.data(), std::min<size_t>(text.size(), 90));
    if (x25519privkey(idbuf, key)) {
        FZ_CHECK(bech32encode("age-secret-key-", key, 32, enc) == 1, "identity re-encodes");
        FZ_CHECK(lowered(text.substr(0, 16)) == "age-secret-key-1" && strlen(idbuf) == 74,
                 "identity prefix and length");
        FZ_CHECK(lowered(std::string(enc, 67)) == lowered(text.substr(0, 67)),
                 "identity key bits round-trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t mode = data[0] % 6;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    bytes raw(data + 1, data + size);
    switch (mode) {
    case 0:
        base64_text(text, 0);
        break;
    case 1:
        base64_text(text, 1);
        break;
    case 2:
        bech32_text(text);
        break;
    case 3:
        key_text(text);
        break;
    case 4: {
        // Encoder round trips.
        for (int wrap = 0; wrap < 2; wrap++) {
            bytes back;
            FZ_CHECK(decode64(encode64(raw, wrap), wrap, back) && back == raw,
                     "Base64 encodings decode back");
        }
        break;
    }
    case 5: {
        // hrp: the text up to the first byte 0xff; data: the rest.
        size_t cut = text.find('\xff');
        std::string hrp = text.substr(0, cut).c_str();
        bytes payload = cut == std::string::npos ? bytes() : bytes(raw.begin() + cut + 1, raw.end());
        char out[91];
        if (bech32encode(hrp.c_str(), payload.data(), payload.size(), out)) {
            FZ_CHECK(strlen(out) <= 90, "at most 90 characters");
            bool upper = false;
            for (char c : hrp)
                upper |= c >= 'A' && c <= 'Z';
            std::unique_ptr<uint8_t[]> dec(new uint8_t[51]);
            uint64_t n = 0, hl = 0;
            int ok = bech32decode(out, dec.get(), &n, &hl);
            if (hrp.empty())
                FZ_CHECK(!ok, "an empty human-readable part is refused on decoding");
            else if (!upper)
                FZ_CHECK(ok && hl == hrp.size() && bytes(dec.get(), dec.get() + n) == payload,
                         "Bech32 encodings decode back");
        } else {
            bool bad = hrp.size() + (8 * payload.size() + 4) / 5 + 7 > 90;
            for (char c : hrp)
                bad |= static_cast<uint8_t>(c) < 33 || static_cast<uint8_t>(c) > 126;
            FZ_CHECK(bad, "bech32encode refuses only what it must");
        }
        break;
    }
    }
    return 0;
}
