// Project Wycheproof vectors (vendored under tests/data/wycheproof) for
// ChaCha20-Poly1305, HMAC-SHA-256 and HKDF-SHA-256: valid cases are
// reproduced, invalid ones refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto_testutil.h"

namespace {

using json = nlohmann::json;

// Parses a vendored vector file read through readtestdata from the wycheproof/ test-data
// directory; malformed JSON makes json::parse throw, which gtest reports as a failure of the
// calling test.
json load(const char *name) { return json::parse(readtestdata(std::string("wycheproof/") + name)); }

// Through every variant set this CPU has.
TEST(Wycheproof, ChaCha20Poly1305)
{
    json doc = load("chacha20_poly1305_test.json");
    // All vectors are replayed once per variant returned by cryptovariants(), so each
    // implementation is held to the same results; the trace names the variant in any failure.
    for (const cryptovariant *cv : cryptovariants()) {
        SCOPED_TRACE(cv->name);
        int valid = 0, invalid = 0;
        for (const json &group : doc["testGroups"]) {
            // The AEAD takes RFC 8439's 96-bit nonce only.
            if (group["ivSize"] != 96)
                continue;
            ASSERT_EQ(group["tagSize"], 128);
            for (const json &t : group["tests"]) {
                SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
                bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]);
                bytes msg = unhex(t["msg"]), ct = unhex(t["ct"]), tag = unhex(t["tag"]);
                // The reader takes ciphertext and 16-byte tag as one buffer, so sealed is ct
                // followed by tag, msg.size() + 16 bytes long.
                bytes sealed = ct;
                sealed.insert(sealed.end(), tag.begin(), tag.end());

                chacha20poly1305ctx ctx;
                // One guard byte past the plaintext length: a valid open must leave it at 0xee (no
                // write past msg.size()), and a refused open must leave the whole buffer
                // untouched, so no plaintext is released on a bad tag.
                bytes out(msg.size() + 1, 0xee);
                chacha20poly1305init(&ctx, key.data(), iv.data());
                int rc = chacha20poly1305read_with(cv, &ctx, out.data(), aad.data(), aad.size(),
                                                   sealed.data(), sealed.size());
                if (t["result"] == "valid") {
                    valid++;
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(tohex(out.data(), msg.size()), tohex(msg));
                    EXPECT_EQ(out.back(), 0xee);
                    bytes mine(msg.size() + 16);
                    // The context is initialised again before sealing; sealing the expected
                    // message must then reproduce ct and tag byte for byte.
                    chacha20poly1305init(&ctx, key.data(), iv.data());
                    chacha20poly1305write_with(cv, &ctx, mine.data(), aad.data(), aad.size(),
                                               msg.data(), msg.size());
                    EXPECT_EQ(tohex(mine), tohex(sealed));
                } else {
                    invalid++;
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(out, bytes(msg.size() + 1, 0xee));
                }
            }
        }
        // The total pins how many cases the vendored file has in its 96-bit groups; requiring some
        // invalid cases makes sure the refusal path runs at all.
        EXPECT_EQ(valid + invalid, 316);
        EXPECT_GT(invalid, 0);
    }
}

TEST(Wycheproof, HmacSha256)
{
    json doc = load("hmac_sha256_test.json");
    int valid = 0, invalid = 0;
    for (const json &group : doc["testGroups"]) {
        if (group["tagSize"] != 256)
            continue;  // truncated tags are not part of the API
        for (const json &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
            bytes key = unhex(t["key"]), msg = unhex(t["msg"]), tag = unhex(t["tag"]);
            ASSERT_EQ(tag.size(), 32u);
            uint8_t mine[32];
            // The message length is passed as uint32_t; the vector messages fit that range.
            hmacsha256(key.data(), key.size(), msg.data(), (uint32_t)msg.size(), mine);
            if (t["result"] == "valid") {
                valid++;
                EXPECT_EQ(tohex(mine, 32), tohex(tag));
            } else {
                invalid++;
                // For an invalid case the vector's tag must differ from the full 32-byte tag
                // computed here.
                EXPECT_NE(tohex(mine, 32), tohex(tag));
            }
        }
    }
    EXPECT_EQ(valid, 33);
    EXPECT_EQ(invalid, 54);
}

TEST(Wycheproof, HkdfSha256)
{
    // hkdfsha256 yields exactly the first output block, so every valid case
    // checks its first min(size, 32) bytes there, and all of its output
    // through hkdfsha256extract and hkdfsha256expand. The only invalid cases
    // ask for more than 255 blocks, which expand's contract excludes.
    json doc = load("hkdf_sha256_test.json");
    int checked = 0;
    for (const json &group : doc["testGroups"]) {
        for (const json &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
            if (t["result"] != "valid") {
                // Every refused case asks for more than 255 * 32 = 8160 output bytes.
                EXPECT_GT(t["size"].get<int>(), 255 * 32);
                continue;
            }
            bytes ikm = unhex(t["ikm"]), salt = unhex(t["salt"]), info = unhex(t["info"]);
            bytes okm = unhex(t["okm"]);
            // For example a 42-byte okm is compared on its first 32 bytes here, a 20-byte okm on
            // all 20.
            size_t n = std::min<size_t>(okm.size(), 32);
            uint8_t mine[32];
            hkdfsha256(ikm.data(), (uint32_t)ikm.size(), salt.data(), (uint32_t)salt.size(),
                       info.data(), (uint32_t)info.size(), mine);
            EXPECT_EQ(tohex(mine, n), tohex(okm.data(), n));

            uint8_t prk[32];
            // One guard byte past okm.size() shows expand writes exactly the requested length and
            // no more.
            bytes full(okm.size() + 1, 0xee);
            hkdfsha256extract(prk, salt.data(), salt.size(), ikm.data(), (uint32_t)ikm.size());
            hkdfsha256expand(full.data(), okm.size(), prk, info.data(), (uint32_t)info.size());
            EXPECT_EQ(full.back(), 0xee);
            full.pop_back();
            EXPECT_EQ(tohex(full), tohex(okm));
            checked++;
        }
    }
    // The count pins the number of valid cases, so a vector file that lost cases would fail here.
    EXPECT_EQ(checked, 83);
}

}  // namespace
