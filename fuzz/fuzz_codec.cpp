// The Base64 and Bech32 codecs, and the recipient and identity string
// decoders built on Bech32.
//
// Input: one mode byte, then the text (or data) to work on.
// Properties:
//  - canonical round trip: text that a decoder accepts is exactly what the
//    encoder makes of the decoded bytes (Bech32: of the lowered text, when
//    fewer than 5 bits are left over after the last byte; the two wrapped
//    Base64 texts the decoder also accepts for "no more bytes" are listed
//    below); every key string a key decoder accepts is the encoding of its
//    key (in either case for identities);
//  - everything the encoders make is accepted and decodes back;
//  - bech32decode agrees with a plain reference decoder of BIP 173 (with
//    this library's rules: at most 90 characters, or 1959 when that limit
//    is asked for, and leftover bits zero) and lowers the text in place;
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

// BIP 173 decoding, written plainly, with the leftover bits required to
// be zero. Returns false on refusal.
bool refdecode(std::string s, bytes &data, size_t &hrplen, size_t maxlen)
{
    if (s.empty() || s.size() > maxlen)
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
    if (refpolymod(values) != 1 || (acc & ((1u << bits) - 1)) != 0)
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

// Decodes under the default limit, or under the hybrid recipient's length
// for longer texts.
void bech32_text(const std::string &input)
{
    std::string text(input.c_str());  // up to the first NUL, as the decoder reads it
    size_t maxlen = text.size() > BECH32_MAXLEN ? PQ_RECIPIENT_LEN : BECH32_MAXLEN;
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<uint8_t[]> out(new uint8_t[5 * (maxlen - 8) / 8]);
    uint64_t outlen = 0, hrplen = ~0ull;
    int32_t ok = bech32decode(buf.get(), out.get(), &outlen, &hrplen, maxlen);
    FZ_CHECK(ok == 0 || ok == 1, "bech32decode returns 1 or 0");
    if (!text.empty())
        FZ_CHECK(std::string(buf.get()) == lowered(text), "bech32decode lowers in place");

    bytes ref;
    size_t refhrp = 0;
    bool refok = refdecode(text, ref, refhrp, maxlen);
    FZ_CHECK(refok == (ok == 1), "bech32decode agrees with the reference");
    if (!ok) {
        FZ_CHECK(hrplen == ~0ull, "a refused text leaves hrplength untouched");
        return;
    }
    FZ_CHECK(hrplen == refhrp && bytes(out.get(), out.get() + outlen) == ref,
             "bech32decode gives the reference's bytes");

    // Canonical round trip: the leftover bits are zero (the decoder
    // insists), so unless a whole data character is left over the text is
    // exactly the encoding of its bytes.
    size_t datachars = text.size() - hrplen - 1 - 6;
    size_t padbits = datachars * 5 - outlen * 8;
    std::string hrp = lowered(text.substr(0, hrplen));
    std::unique_ptr<char[]> again(new char[maxlen + 1]);
    FZ_CHECK(bech32encode(hrp.c_str(), out.get(), outlen, again.get(), maxlen) == 1,
             "re-encoding works");
    if (padbits < 5)
        FZ_CHECK(std::string(again.get()) == lowered(text), "accepted Bech32 is canonical");
}

// Recipient and identity strings of both types, each decoder on its own
// writable copy (up to the first NUL).
void key_text(const std::string &input)
{
    const std::string text(input.c_str());
    auto copy = [&]() {
        std::unique_ptr<char[]> buf(new char[text.size() + 1]);
        memcpy(buf.get(), text.c_str(), text.size() + 1);
        return buf;
    };
    uint8_t key[32], pqkey[1216];
    char enc[1960];
    if (x25519pubkey(copy().get(), key)) {
        FZ_CHECK(bech32encode("age", key, 32, enc) == 1 && text == enc,
                 "a recipient is the encoding of its key");
    }
    if (x25519privkey(copy().get(), key)) {
        FZ_CHECK(bech32encode("age-secret-key-", key, 32, enc) == 1 && lowered(text) == enc,
                 "an identity is the encoding of its key, in either case");
        FZ_CHECK(text.compare(0, 16, "AGE-SECRET-KEY-1") == 0 || text == enc,
                 "identity case");
    }
    if (pqpubkey(copy().get(), pqkey)) {
        FZ_CHECK(bech32encode("age1pq", pqkey, 1216, enc, PQ_RECIPIENT_LEN) == 1 && text == enc,
                 "a hybrid recipient is the encoding of its key");
        FZ_CHECK(mlkem768checkek(pqkey, 1184) == 0, "a hybrid recipient's key passes the check");
    }
    if (pqprivkey(copy().get(), key)) {
        FZ_CHECK(bech32encode("age-secret-key-pq-", key, 32, enc) == 1 && lowered(text) == enc,
                 "a hybrid identity is the encoding of its seed, in either case");
        FZ_CHECK(text.compare(0, 19, "AGE-SECRET-KEY-PQ-1") == 0 || text == enc,
                 "hybrid identity case");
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
