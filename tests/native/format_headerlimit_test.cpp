// The header size limit. A header of exactly HEADER_MAX bytes, version
// line through "---", still opens; one byte more is refused with
// "header is too large", and so is every shape of endless header (body
// lines, an argument, a type word, a stream of tiny stanzas, armored or
// not), each before the header capture has grown past the limit.
#include <gtest/gtest.h>

#include "format_testutil.h"

using namespace ftest;

namespace {

const std::string V = "age-encryption.org/v1\n";
const std::string LINE = std::string(64, 'A') + "\n";
const char TOOLARGE[] = "error parsing header: header is too large";

std::string repeat(const std::string &s, size_t n)
{
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

// An unrecognised stanza of exactly room bytes: "-> " type "\n", full body
// lines, and a last shorter line whose length Base64 allows.
std::string filler(size_t room)
{
    for (size_t typelen = 1; typelen <= 4; typelen++) {
        size_t lines = room - 4 - typelen;  // body bytes, newlines included
        size_t full = (lines - 1) / 65;
        size_t last = lines - 1 - 65 * full;
        if (last != 64 && last % 4 != 1)
            return "-> " + std::string(typelen, 'f') + "\n" + repeat(LINE, full) +
                   std::string(last, 'A') + "\n";
    }
    return "";
}

// Decrypts with identities (or the passphrase when given) and reports the
// message and the capture area's size when the driver returned.
struct limited {
    std::string err;
    uint64_t capacity;
};

limited decipher(const bytes &file, const bytes &identities, const char *passphrase = nullptr)
{
    limited l;
    outcome o = run(file, false, 0, [&](ibuf *in, obuf *out) {
        const char *err = passphrase
                              ? age_decipher_passphrase(in, out, passphrase)
                              : age_decipher(in, out, identities.data(), identities.size() / 32);
        l.capacity = in->capcap;
        return err;
    });
    l.err = o.err;
    return l;
}

TEST(HeaderLimit, AtTheLimitOpensOneByteMoreIsRefused)
{
    keypair k = newkey();
    bytes plain = pattern(1000);
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        handfile hf;
        hf.header += hf.x25519(k.pub);
        hf.header += filler(HEADER_MAX - 3 + extra - hf.header.size());
        ASSERT_EQ(hf.header.size() + 3, HEADER_MAX + extra);  // "---" follows
        limited l = decipher(hf.file(plain), secrets({k}));
        EXPECT_EQ(l.err, extra ? TOOLARGE : "");
        EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
    }
    // The same header as a complete file through the driver's own output.
    handfile hf;
    hf.header += hf.x25519(k.pub);
    hf.header += filler(HEADER_MAX - 3 - hf.header.size());
    outcome o = decrypt(hf.file(plain), secrets({k}));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, plain);
}

TEST(HeaderLimit, EndlessHeadersStopAtTheLimit)
{
    keypair k = newkey();
    const size_t past = HEADER_MAX + (1 << 20);
    struct shape {
        const char *name;
        std::string stanzas;
    };
    const shape shapes[] = {
        {"body lines", "-> f\n" + repeat(LINE, past / 65)},
        {"one argument", "-> f " + std::string(past, 'a')},
        {"one type word", "-> " + std::string(past, 'a')},
        {"six-byte stanzas", repeat("-> a\n\n", past / 6)},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        bytes file = tobytes(V + s.stanzas);
        limited l = decipher(file, secrets({k}));
        EXPECT_EQ(l.err, TOOLARGE);
        EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
    }

    // Passphrase files go through the same reader.
    limited l = decipher(tobytes(V + shapes[0].stanzas), bytes(), "pw");
    EXPECT_EQ(l.err, TOOLARGE);

    // Armored input counts the decoded bytes.
    std::string text = V + shapes[3].stanzas;
    std::string body(text.size() / 3 * 4 + text.size() / 48 + 8, '\0');
    uint64_t n;
    base64encode(reinterpret_cast<const uint8_t *>(text.data()), &body[0], text.size(), &n, 1);
    body.resize(n);
    l = decipher(tobytes(armorfirst + body + armorlast), secrets({k}));
    EXPECT_EQ(l.err, TOOLARGE);
    EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
}

}  // namespace
