// The header limits. A header of exactly HEADER_MAX bytes, version line
// through "---", still opens; one byte more is refused with "header is too
// large", and so is every shape of endless header (body lines, an
// argument, a type word, armored or not), each before the header capture
// has grown past the limit. A header of MAX_STANZAS stanzas opens, one
// more is refused (a stream of tiny stanzas stops there), and the writer
// refuses more recipients than that before it writes anything.
#include <gtest/gtest.h>

#include "format_testutil.h"

using namespace ftest;

namespace {

const std::string V = "age-encryption.org/v1\n";
const std::string LINE = std::string(64, 'A') + "\n";
const char TOOLARGE[] = "error parsing header: header is too large";
const char TOOMANY[] = "error parsing header: more than 1024 stanzas";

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
    keyring ids = x25519ring(identities);
    identityset set = ids.set();
    outcome o = run(file, false, 0, [&](ibuf *in, obuf *out) {
        const char *err = passphrase ? age_decipher_passphrase(in, out, passphrase)
                                     : age_decipher(in, out, &set);
        l.capacity = in->capcap;
        return err;
    });
    l.err = o.err;
    return l;
}

// Each limit: a header right at it opens, one byte or one stanza more is
// refused. The identity's stanza comes first, so the refusal comes after
// the match, while parsing goes on to "---".
TEST(HeaderLimit, AtEachLimitOpensOneMoreIsRefused)
{
    keypair k = newkey();
    bytes plain = pattern(1000);
    struct limit {
        const char *name;
        std::string (*rest)(size_t used, size_t extra);  // the stanzas after k's
        const char *err;
    } limits[] = {
        {"size", [](size_t used, size_t extra) { return filler(HEADER_MAX - 3 + extra - used); },
         TOOLARGE},
        {"stanzas", [](size_t, size_t extra) { return repeat("-> a\n\n", MAX_STANZAS - 1 + extra); },
         TOOMANY},
    };
    for (const limit &lim : limits) {
        for (size_t extra : {0, 1}) {
            SCOPED_TRACE(std::string(lim.name) + " + " + std::to_string(extra));
            handfile hf;
            hf.header += hf.x25519(k.pub);
            hf.header += lim.rest(hf.header.size(), extra);
            if (&lim == &limits[0]) {
                ASSERT_EQ(hf.header.size() + 3, HEADER_MAX + extra);  // "---" follows
            }
            limited l = decipher(hf.file(plain), secrets({k}));
            EXPECT_EQ(l.err, extra ? lim.err : "");
            EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
            // The same file through the driver's own output.
            outcome o = decrypt(hf.file(plain), secrets({k}));
            EXPECT_EQ(o.out, extra ? bytes() : plain);
        }
    }
    // X25519 stanzas for somebody else: the one past the limit is refused
    // before it is tried.
    handfile hf;
    std::string other = hf.x25519(newkey().pub);
    hf.header += repeat(other, MAX_STANZAS) + hf.x25519(k.pub);
    EXPECT_EQ(decrypt(hf.file(plain), secrets({k})).err, TOOMANY);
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
        EXPECT_EQ(l.err, &s == &shapes[3] ? TOOMANY : TOOLARGE);
        EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
    }

    // Passphrase files go through the same reader.
    limited l = decipher(tobytes(V + shapes[0].stanzas), bytes(), "pw");
    EXPECT_EQ(l.err, TOOLARGE);

    // Armored input counts the decoded bytes.
    std::string text = V + shapes[0].stanzas;
    std::string body(text.size() / 3 * 4 + text.size() / 48 + 8, '\0');
    uint64_t n;
    base64encode(reinterpret_cast<const uint8_t *>(text.data()), &body[0], text.size(), &n, 1);
    body.resize(n);
    l = decipher(tobytes(armorfirst + body + armorlast), secrets({k}));
    EXPECT_EQ(l.err, TOOLARGE);
    EXPECT_LE(l.capacity, static_cast<uint64_t>(HEADER_MAX));
}

TEST(HeaderLimit, WriterKeepsToTheStanzaLimit)
{
    std::vector<keypair> keys(MAX_STANZAS + 1, newkey());
    keys[MAX_STANZAS - 1] = newkey();
    bytes recipients;
    for (const keypair &kp : keys)
        recipients.insert(recipients.end(), kp.pub, kp.pub + 32);
    bytes plain = pattern(10);
    // One recipient too many: refused before anything is written.
    outcome o = encrypt(plain, recipients);
    EXPECT_EQ(o.err, "too many recipients: at most 1024, the most that age readers accept");
    EXPECT_TRUE(o.out.empty());
    // At the limit the file is written and opens for the last recipient.
    recipients.resize(32 * MAX_STANZAS);
    keys.pop_back();
    o = encrypt(plain, recipients);
    ASSERT_EQ(o.err, "");
    outcome d = decrypt(o.out, secrets({keys.back()}));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.out, plain);
    EXPECT_EQ(recipientlimit(MAX_STANZAS), nullptr);
}

}  // namespace
