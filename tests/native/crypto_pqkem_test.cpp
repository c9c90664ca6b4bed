// The hybrid ML-KEM-768 + X25519 KEM, HPKE and the file-key wrap: the
// reference HPKE vector for this suite, age testkit stanzas unwrapped at
// the primitive level (tests/data/pq, see its README), and the outcomes the
// format layer tells apart (unwrapped, no match, header failure).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <sstream>

#include "crypto/crypto.h"
#include "crypto_testutil.h"
#include "stream/stream.h"

namespace {

using json = nlohmann::json;

const char ageinfo[] = "age-encryption.org/mlkem768x25519";

bytes field(const json &v, const char *name) { return unhex(v[name].get<std::string>()); }

// The whole vector: skRm (the seed) expands to pkRm; ikmE (64 bytes of
// encapsulation randomness) gives enc and the shared secret, which the
// identity decapsulates again; the key schedule gives key and base_nonce;
// the ten messages seal and open with nonce = base_nonce XOR sequence number.
TEST(Hpke, ReferenceVector)
{
    json all = json::parse(readtestdata("pq/hpke_mlkem768x25519_hkdfsha256_chacha20poly1305.json"));
    ASSERT_EQ(all.size(), 1u);
    const json &v = all[0];
    ASSERT_EQ(v["kem_id"], 0x647a);
    ASSERT_EQ(v["kdf_id"], 1);
    ASSERT_EQ(v["aead_id"], 3);
    ASSERT_EQ(v["mode"], 0);

    pqidentity id;
    pqexpand(&id, field(v, "skRm").data());
    EXPECT_EQ(tohex(id.recipient, sizeof id.recipient), v["pkRm"]);

    uint8_t ss[32], enc[1120], back[32];
    ASSERT_EQ(pqencapsseeded(ss, enc, id.recipient, field(v, "ikmE").data()), 0);
    EXPECT_EQ(tohex(enc, sizeof enc), v["enc"]);
    EXPECT_EQ(tohex(ss, 32), v["shared_secret"]);
    ASSERT_EQ(pqdecaps(back, enc, &id), 0);
    EXPECT_EQ(tohex(back, 32), v["shared_secret"]);

    bytes info = field(v, "info");
    hpkectx h;
    hpkesetup(&h, ss, info.data(), info.size());
    EXPECT_EQ(tohex(h.key, 32), v["key"]);
    EXPECT_EQ(tohex(h.basenonce, 12), v["base_nonce"]);

    uint64_t seq = 0;
    for (const json &e : v["encryptions"]) {
        SCOPED_TRACE(seq);
        bytes aad = field(e, "aad"), pt = field(e, "pt"), ct = field(e, "ct");
        bytes nonce = field(v, "base_nonce");
        nonce[11] ^= (uint8_t)seq;
        EXPECT_EQ(tohex(nonce), e["nonce"]);

        bytes sealed(pt.size() + 16);
        hpkeseal(&h, seq, sealed.data(), aad.data(), aad.size(), pt.data(), pt.size());
        EXPECT_EQ(tohex(sealed), tohex(ct));
        bytes opened(pt.size());
        ASSERT_EQ(hpkeopen(&h, seq, opened.data(), aad.data(), aad.size(), ct.data(), ct.size()),
                  0);
        EXPECT_EQ(opened, pt);
        // Under the next sequence number's nonce the tag fails.
        EXPECT_EQ(hpkeopen(&h, seq + 1, opened.data(), aad.data(), aad.size(), ct.data(),
                           ct.size()),
                  -1);
        seq++;
    }
}

// A testkit vector's identity (a Bech32 AGE-SECRET-KEY-PQ-1... string) and
// its single mlkem768x25519 stanza (enc and body in Base64).
struct stanzavec {
    uint8_t seed[32];
    uint8_t enc[1120];
    uint8_t body[32];
};

void loadstanza(const char *name, stanzavec *sv)
{
    std::istringstream in(readtestdata(std::string("pq/testkit/") + name));
    std::string line, identity, encline, bodyline;
    while (std::getline(in, line)) {
        if (line.rfind("identity: ", 0) == 0)
            identity = line.substr(10);
        if (line.rfind("-> mlkem768x25519 ", 0) == 0) {
            encline = line.substr(18);
            std::getline(in, bodyline);
        }
    }
    ASSERT_EQ(identity.size(), 77u);
    std::vector<char> text(identity.begin(), identity.end());
    text.push_back(0);
    uint8_t data[64];
    uint64_t n, hrplen;
    ASSERT_EQ(bech32decode(text.data(), data, &n, &hrplen), 1);
    ASSERT_EQ(std::string(text.data(), hrplen), "age-secret-key-pq-");
    ASSERT_EQ(n, 32u);
    memcpy(sv->seed, data, 32);

    ASSERT_EQ(base64decode(encline.c_str(), sv->enc, encline.size(), &n, 0), 1);
    ASSERT_EQ(n, 1120u);
    ASSERT_EQ(base64decode(bodyline.c_str(), sv->body, bodyline.size(), &n, 0), 1);
    ASSERT_EQ(n, 32u);
}

TEST(PqKem, TestkitStanzas)
{
    struct {
        const char *file;
        int want;  // pqunwrap's result
    } cases[] = {{"hybrid", 0}, {"hybrid_bad_tag", 1}, {"hybrid_no_match", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        stanzavec sv;
        loadstanza(c.file, &sv);
        pqidentity id;
        pqexpand(&id, sv.seed);
        uint8_t filekey[17];
        memset(filekey, 0xee, sizeof filekey);
        EXPECT_EQ(pqunwrap(filekey, sv.enc, sv.body, &id), c.want);
        if (c.want == 0)
            EXPECT_EQ(tohex(filekey, 16), "59454c4c4f57205355424d4152494e45");
        else
            EXPECT_EQ(tohex(filekey, 16), std::string(32, 'e'));
        EXPECT_EQ(filekey[16], 0xee);
    }
}

struct keypair {
    pqidentity id;
    explicit keypair(uint32_t seed) { pqexpand(&id, pattern(32, seed).data()); }
};

TEST(PqKem, ExpandKeepsSeedAndMatchesParts)
{
    keypair k(1);
    EXPECT_EQ(tohex(k.id.seed, 32), tohex(pattern(32, 1)));
    // The parts are SHAKE256(seed, 96) = d || z || sk_X.
    uint8_t e[96], ek[1184], dk[2400], pk[32];
    shake256(e, sizeof e, k.id.seed, 32);
    mlkem768keygen(ek, dk, e, e + 32);
    x25519pub(pk, e + 64);
    EXPECT_EQ(tohex(k.id.dk, 2400), tohex(dk, 2400));
    EXPECT_EQ(tohex(k.id.recipient, 1184), tohex(ek, 1184));
    EXPECT_EQ(tohex(k.id.recipient + 1184, 32), tohex(pk, 32));
    EXPECT_EQ(tohex(k.id.skx, 32), tohex(e + 64, 32));

    // Expanding in place over the identity's own seed gives the same.
    pqidentity again = k.id;
    pqexpand(&again, again.seed);
    EXPECT_EQ(memcmp(&again, &k.id, sizeof again), 0);
}

// Wrapping and unwrapping, and each way an unwrap can end.
TEST(PqKem, WrapOutcomes)
{
    keypair alice(2), bob(3);
    const bytes filekey = pattern(16, 4);
    uint8_t enc[1120], body[32], out[16];
    ASSERT_EQ(pqwrap(enc, body, alice.id.recipient, filekey.data()), 0);

    // The body is HPKE with the KEM's shared secret and the age info.
    uint8_t ss[32], sealed[32];
    ASSERT_EQ(pqdecaps(ss, enc, &alice.id), 0);
    hpkectx h;
    hpkesetup(&h, ss, ageinfo, sizeof ageinfo - 1);
    hpkeseal(&h, 0, sealed, nullptr, 0, filekey.data(), 16);
    EXPECT_EQ(tohex(sealed, 32), tohex(body, 32));

    ASSERT_EQ(pqunwrap(out, enc, body, &alice.id), 0);
    EXPECT_EQ(tohex(out, 16), tohex(filekey));

    struct {
        const char *what;
        size_t at;         // byte of enc or body (1120 + i) to change
        uint8_t xorwith;
        int want;
    } cases[] = {
        {"another identity", 0, 0, 1},
        {"ML-KEM ciphertext changed (implicit rejection)", 17, 0x01, 1},
        {"last ML-KEM ciphertext byte changed", 1087, 0x80, 1},
        {"X25519 share changed", 1100, 0x04, 1},
        {"body changed", 1120 + 31, 0x01, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t e2[1152];
        memcpy(e2, enc, 1120);
        memcpy(e2 + 1120, body, 32);
        e2[c.at] ^= c.xorwith;
        memset(out, 0xee, sizeof out);
        const pqidentity *who = c.xorwith == 0 ? &bob.id : &alice.id;
        EXPECT_EQ(pqunwrap(out, e2, e2 + 1120, who), c.want);
        EXPECT_EQ(tohex(out, 16), std::string(32, 'e'));
    }
}

// X25519 shares of small order make the all-zero secret: a header failure,
// not "no match", and decapsulation zeroes ss.
TEST(PqKem, SmallOrderShareIsHeaderFailure)
{
    keypair k(5);
    const bytes filekey = pattern(16, 6);
    uint8_t enc[1120], body[32], out[16], ss[32];
    ASSERT_EQ(pqwrap(enc, body, k.id.recipient, filekey.data()), 0);
    // u = 0, u = 1, and a point of order 8 (RFC 7748 lists them).
    for (const char *point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        SCOPED_TRACE(point);
        memcpy(enc + 1088, unhex(point).data(), 32);
        memset(out, 0xee, sizeof out);
        EXPECT_EQ(pqunwrap(out, enc, body, &k.id), -1);
        EXPECT_EQ(tohex(out, 16), std::string(32, 'e'));
        memset(ss, 0xee, sizeof ss);
        EXPECT_EQ(pqdecaps(ss, enc, &k.id), -1);
        EXPECT_EQ(tohex(ss, 32), std::string(64, '0'));
    }
}

// A recipient whose ML-KEM key fails the modulus check, or whose X25519
// key is of small order, is refused with zeros written.
TEST(PqKem, BadRecipientsRefused)
{
    keypair k(7);
    const bytes rand = pattern(64, 8);
    uint8_t recipient[1216];

    memcpy(recipient, k.id.recipient, sizeof recipient);
    recipient[0] = 0x01;
    recipient[1] = (uint8_t)((recipient[1] & 0xf0) | 0x0d);  // first coefficient 0xd01 = q
    for (int smallorder = 0; smallorder < 2; smallorder++) {
        if (smallorder) {
            memcpy(recipient, k.id.recipient, sizeof recipient);
            memset(recipient + 1184, 0, 32);
        }
        uint8_t ss[32], enc[1120], body[32];
        memset(enc, 0xee, sizeof enc);
        memset(ss, 0xee, sizeof ss);
        EXPECT_EQ(pqencapsseeded(ss, enc, recipient, rand.data()), -1);
        EXPECT_EQ(tohex(enc, sizeof enc), std::string(2240, '0'));
        EXPECT_EQ(tohex(ss, sizeof ss), std::string(64, '0'));
        memset(enc, 0xee, sizeof enc);
        memset(body, 0xee, sizeof body);
        EXPECT_EQ(pqwrap(enc, body, recipient, rand.data()), -1);
        EXPECT_EQ(tohex(enc, sizeof enc), std::string(2240, '0'));
        EXPECT_EQ(tohex(body, sizeof body), std::string(64, '0'));
    }
}

}  // namespace
