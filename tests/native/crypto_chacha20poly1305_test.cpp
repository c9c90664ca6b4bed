// ChaCha20, Poly1305 and the AEAD against RFC 8439, plus the properties the
// callers rely on: tag after ciphertext, nothing written before the tag
// verifies, in-place operation and the key ratchet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto_testutil.h"

namespace {

// Splits a 12-byte RFC 8439 nonce and a 32-bit block counter into the
// 64-bit counter (nonce bytes 0..3 on top) and the nonce tail.
uint64_t counter64(const bytes &nonce, uint32_t block)
{
    uint64_t hi = (uint64_t)nonce[0] | (uint64_t)nonce[1] << 8 | (uint64_t)nonce[2] << 16 |
                  (uint64_t)nonce[3] << 24;
    return hi << 32 | block;
}

bytes keystream(const bytes &key, const bytes &nonce, uint32_t block, size_t len,
                const cryptovariant *v = cryptovariant_active())
{
    bytes out(len);
    chacha20xor_with(v, out.data(), nullptr, len, key.data(), nonce.data() + 4,
                     counter64(nonce, block));
    return out;
}

/// ChaCha20 ///

struct blockvector {
    const char *key, *nonce;
    uint32_t counter;
    const char *stream;
};

// RFC 8439 2.3.2, A.1 #1 to #5, and 2.6.2 (the Poly1305 key of block 0).
const blockvector blockvectors[] = {
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000000090000004a00000000", 1,
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 0,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 1,
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "000000000000000000000000", 1,
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
     "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"00ff000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", 2,
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
     "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000002", 0,
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
     "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "000000000001020304050607", 0,
     "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
};

// The vectors run through every variant set this CPU has; the cross-checks
// in crypto_variants_test.cpp cover the lengths these do not reach.
TEST(ChaCha20, BlockVectors)
{
    for (const cryptovariant *cv : cryptovariants()) {
        for (const blockvector &v : blockvectors) {
            SCOPED_TRACE(testing::Message() << cv->name << " " << v.stream);
            bytes want = unhex(v.stream);
            EXPECT_EQ(
                tohex(keystream(unhex(v.key), unhex(v.nonce), v.counter, want.size(), cv)),
                v.stream);
            // XOR into zeros is the bare keystream too.
            bytes zeros(want.size(), 0);
            bytes out(want.size() + 1, 0xee);
            bytes nonce = unhex(v.nonce);
            chacha20xor_with(cv, out.data(), zeros.data(), zeros.size(), unhex(v.key).data(),
                             nonce.data() + 4, counter64(nonce, v.counter));
            EXPECT_EQ(tohex(out.data(), want.size()), v.stream);
            EXPECT_EQ(out.back(), 0xee);
        }
    }
}

const std::string sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
    "the future, sunscreen would be it.";

TEST(ChaCha20, CipherVector)
{
    // RFC 8439 2.4.2.
    const bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const bytes nonce = unhex("000000000000004a00000000");
    const char *want =
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
        "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
        "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d";
    bytes pt = frombytes(sunscreen);
    for (const cryptovariant *cv : cryptovariants()) {
        SCOPED_TRACE(cv->name);
        bytes ct(pt.size() + 1, 0xee);
        chacha20xor_with(cv, ct.data(), pt.data(), pt.size(), key.data(), nonce.data() + 4,
                         counter64(nonce, 1));
        EXPECT_EQ(tohex(ct.data(), pt.size()), want);
        EXPECT_EQ(ct.back(), 0xee);

        // In place, and in two calls split at the block boundary.
        bytes inplace = pt;
        chacha20xor_with(cv, inplace.data(), inplace.data(), 64, key.data(), nonce.data() + 4,
                         counter64(nonce, 1));
        chacha20xor_with(cv, inplace.data() + 64, inplace.data() + 64, pt.size() - 64,
                         key.data(), nonce.data() + 4, counter64(nonce, 2));
        EXPECT_EQ(tohex(inplace), want);
    }
}

TEST(ChaCha20, LongCallEqualsBlockByBlockAcrossCounterCarry)
{
    // The counter is 64-bit: after block counter 0xffffffff the next block
    // carries into nonce bytes 0..3.
    const bytes key = pattern(32, 11);
    const bytes tail = pattern(8, 12);
    for (uint64_t start : {(uint64_t)0, (uint64_t)0x12345678ffffffffull - 1}) {
        const size_t len = 3 * 64 + 5;
        bytes whole(len);
        chacha20xor(whole.data(), nullptr, len, key.data(), tail.data(), start);
        for (size_t b = 0; b * 64 < len; b++) {
            size_t n = std::min<size_t>(64, len - b * 64);
            bytes part(n);
            chacha20xor(part.data(), nullptr, n, key.data(), tail.data(), start + b);
            EXPECT_EQ(tohex(part), tohex(whole.data() + b * 64, n)) << start << " " << b;
        }
    }
}

/// Poly1305 ///

struct polyvector {
    const char *key, *msg, *tag;
};

// RFC 8439 2.5.2 (a final partial block) and A.3 #1 and #5 to #11, which
// drive the accumulator to and past 2^130 - 5, and one carry case.
const polyvector polyvectors[] = {
    {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     "43727970746f6772617068696320466f72756d2052657365617263682047726f7570",
     "a8061dc1305136c6c22b8baf0c0127a9"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000"},
    {"0200000000000000000000000000000000000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
    {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
     "02000000000000000000000000000000", "03000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff"
     "11000000000000000000000000000000",
     "05000000000000000000000000000000"},
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe"
     "01010101010101010101010101010101",
     "00000000000000000000000000000000"},
    {"0200000000000000000000000000000000000000000000000000000000000000",
     "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
     "0000000000000000000000000000000001000000000000000000000000000000",
     "14000000000000005500000000000000"},
    {"0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
     "00000000000000000000000000000000",
     "13000000000000000000000000000000"},
    // With r = 1, the third block of ones leaves h = 2^130 + 2^129 - 3:
    // folding the top bits back carries through every word into the top
    // one, which the fourth block then needs. Tag from the definition
    // (h + block + 2^128) * r mod 2^130 - 5, computed with Python integers.
    {"0100000000000000000000000000000000000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "06000000000000000000000000000000"},
};

TEST(Poly1305, Vectors)
{
    for (const cryptovariant *cv : cryptovariants()) {
        for (const polyvector &v : polyvectors) {
            SCOPED_TRACE(testing::Message() << cv->name << " " << v.msg);
            bytes msg = unhex(v.msg);
            uint8_t tag[17];
            tag[16] = 0x77;
            poly1305_with(cv, tag, msg.data(), msg.size(), unhex(v.key).data());
            EXPECT_EQ(tohex(tag, 16), v.tag);
            EXPECT_EQ(tag[16], 0x77);
        }
    }
}

/// AEAD ///

bytes seal(const bytes &key, const bytes &nonce, const bytes &ad, const bytes &pt,
           const cryptovariant *v = cryptovariant_active())
{
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, key.data(), nonce.data());
    bytes out(pt.size() + 17, 0xee);
    chacha20poly1305write_with(v, &ctx, out.data(), ad.data(), ad.size(), pt.data(),
                               pt.size());
    EXPECT_EQ(out.back(), 0xee) << "wrote past ciphertext and tag";
    out.pop_back();
    return out;
}

// The RFC 8439 2.8 construction composed from the primitives by hand, its
// one-time key from block `block` and the text from the blocks after it.
bytes composed(const bytes &key, const bytes &nonce, const bytes &ad, const bytes &pt,
               uint32_t block = 0)
{
    bytes polykey = keystream(key, nonce, block, 32);
    bytes ct = pt;
    chacha20xor(ct.data(), pt.data(), pt.size(), key.data(), nonce.data() + 4,
                counter64(nonce, block + 1));
    bytes mac = ad;
    mac.resize((ad.size() + 15) / 16 * 16, 0);
    mac.insert(mac.end(), ct.begin(), ct.end());
    mac.resize(mac.size() + (16 - ct.size() % 16) % 16, 0);
    for (uint64_t n : {(uint64_t)ad.size(), (uint64_t)ct.size()})
        for (int i = 0; i < 8; i++)
            mac.push_back((uint8_t)(n >> (8 * i)));
    uint8_t tag[16];
    poly1305(tag, mac.data(), mac.size(), polykey.data());
    ct.insert(ct.end(), tag, tag + 16);
    return ct;
}

TEST(ChaCha20Poly1305, Rfc8439Aead)
{
    // RFC 8439 2.8.2.
    const bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const bytes nonce = unhex("070000004041424344454647");
    const bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
    const char *want =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
        "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
        "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    for (const cryptovariant *cv : cryptovariants()) {
        SCOPED_TRACE(cv->name);
        bytes sealed = seal(key, nonce, ad, frombytes(sunscreen), cv);
        EXPECT_EQ(tohex(sealed), want);

        chacha20poly1305ctx ctx;
        chacha20poly1305init(&ctx, key.data(), nonce.data());
        bytes pt(sealed.size() - 16);
        ASSERT_EQ(chacha20poly1305read_with(cv, &ctx, pt.data(), ad.data(), ad.size(),
                                            sealed.data(), sealed.size()),
                  0);
        EXPECT_EQ(std::string(pt.begin(), pt.end()), sunscreen);
    }
}

TEST(ChaCha20Poly1305, LengthsAgainstComposition)
{
    // Partial keystream blocks and every padding case of the MAC input.
    const bytes key = pattern(32, 21);
    const bytes nonce = pattern(12, 22);
    for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000}) {
        for (size_t adlen : {0, 1, 15, 16, 17}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " ad " << adlen);
            const bytes pt = pattern(len, (uint32_t)len);
            const bytes ad = pattern(adlen, (uint32_t)(100 + adlen));
            const bytes sealed = seal(key, nonce, ad, pt);
            ASSERT_EQ(sealed.size(), len + 16);
            EXPECT_EQ(tohex(sealed), tohex(composed(key, nonce, ad, pt)));

            // In place gives the same bytes, both ways.
            bytes buf = pt;
            buf.resize(len + 16);
            chacha20poly1305ctx ctx;
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            chacha20poly1305write(&ctx, buf.data(), ad.data(), adlen, buf.data(), len);
            EXPECT_EQ(buf, sealed);
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read(&ctx, buf.data(), ad.data(), adlen, buf.data(),
                                           buf.size()),
                      0);
            EXPECT_EQ(bytes(buf.begin(), buf.begin() + len), pt);

            // Separate buffers, with a guard byte after the plaintext.
            bytes out(len + 1, 0xee);
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read(&ctx, out.data(), ad.data(), adlen, sealed.data(),
                                           sealed.size()),
                      0);
            EXPECT_EQ(bytes(out.begin(), out.begin() + len), pt);
            EXPECT_EQ(out.back(), 0xee);
        }
    }
}

TEST(ChaCha20Poly1305, EmptyMessageIsJustTheTag)
{
    const bytes key = pattern(32, 31);
    const bytes nonce(12, 0);
    const bytes sealed = seal(key, nonce, bytes(), bytes());
    ASSERT_EQ(sealed.size(), 16u);
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, key.data(), nonce.data());
    uint8_t out = 0xee;
    EXPECT_EQ(chacha20poly1305read(&ctx, &out, nullptr, 0, sealed.data(), 16), 0);
    EXPECT_EQ(out, 0xee);
}

TEST(ChaCha20Poly1305, InputShorterThanATagIsRefused)
{
    const bytes key = pattern(32, 32);
    const bytes nonce(12, 0);
    const bytes in = pattern(15, 33);
    for (size_t len = 0; len < 16; len++) {
        chacha20poly1305ctx ctx, before;
        chacha20poly1305init(&ctx, key.data(), nonce.data());
        before = ctx;
        bytes out(16, 0xee);
        EXPECT_EQ(chacha20poly1305read(&ctx, out.data(), nullptr, 0, in.data(), len), 1);
        EXPECT_EQ(out, bytes(16, 0xee));
        EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
    }
}

// The 32-bit block counter never carries into the nonce: a message gets
// block 0 for its keys and 2^32 - 1 blocks of text at most. Checked at
// start blocks near the top of the counter, where the limit is a few
// blocks away, with every variant; and at the full limit from block 0,
// where the refusal comes before any byte is touched.
TEST(ChaCha20Poly1305, TextStopsAtTheEndOfTheBlockCounter)
{
    const bytes key = pattern(32, 45);
    const bytes nonce = pattern(12, 46);
    const bytes ad = pattern(5, 47);
    for (const char *name : {"portable", "avx2", "avx512"}) {
        const cryptovariant *v = cryptovariant_named(name);
        if (!v)
            continue;
        // left: blocks from the start block to 2^32 - 1, block 0 included.
        for (uint32_t left : {1u, 2u, 3u, 9u, 33u}) {
            const uint32_t start = (uint32_t)(((uint64_t)1 << 32) - left);
            const size_t most = 64 * (size_t)(left - 1);
            for (size_t len : {most > 0 ? most - 1 : 0, most, most + 1, most + 64}) {
                SCOPED_TRACE(testing::Message() << name << ": start " << start << ", "
                                                << len << " bytes");
                const bytes pt = pattern(len, (uint32_t)len);
                chacha20poly1305ctx ctx, before;
                chacha20poly1305init(&ctx, key.data(), nonce.data());
                ctx.counter |= start;
                before = ctx;
                bytes sealed(len + 17, 0xee);
                int w = chacha20poly1305write_with(v, &ctx, sealed.data(), ad.data(), ad.size(),
                                                   pt.data(), len);
                EXPECT_EQ(sealed.back(), 0xee);
                sealed.pop_back();
                if (len > most) {
                    EXPECT_EQ(w, -1);
                    EXPECT_EQ(sealed, bytes(len + 16, 0xee));
                    EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
                    // A sealed text of that length is refused as unopenable.
                    bytes out(len + 1, 0xee);
                    EXPECT_EQ(chacha20poly1305read_with(v, &ctx, out.data(), ad.data(),
                                                        ad.size(), sealed.data(), len + 16),
                              1);
                    EXPECT_EQ(out, bytes(len + 1, 0xee));
                    continue;
                }
                ASSERT_EQ(w, 0);
                EXPECT_EQ(tohex(sealed), tohex(composed(key, nonce, ad, pt, start)));
                ctx = before;
                bytes out(len + 1, 0xee);
                ASSERT_EQ(chacha20poly1305read_with(v, &ctx, out.data(), ad.data(), ad.size(),
                                                    sealed.data(), sealed.size()),
                          0);
                EXPECT_EQ(bytes(out.begin(), out.begin() + len), pt);
            }
        }
    }

    const size_t limit = ((size_t)1 << 32) * 64 - 64;  // 256 GiB less a block
    uint8_t buf[32] = {0};
    for (size_t len : {limit + 1, limit + 64, (size_t)1 << 38, SIZE_MAX - 16}) {
        SCOPED_TRACE(testing::Message() << len << " bytes from block 0");
        chacha20poly1305ctx ctx;
        chacha20poly1305init(&ctx, key.data(), nonce.data());
        EXPECT_EQ(chacha20poly1305write(&ctx, buf, nullptr, 0, buf, len), -1);
        EXPECT_EQ(chacha20poly1305read(&ctx, buf, nullptr, 0, buf, len + 16), 1);
        hpkectx h;
        memset(&h, 7, sizeof h);
        EXPECT_EQ(hpkeseal(&h, 0, buf, nullptr, 0, buf, len), -1);
        EXPECT_EQ(hpkeopen(&h, 0, buf, nullptr, 0, buf, len + 16), 1);
    }
    EXPECT_EQ(bytes(buf, buf + 32), bytes(32, 0));
}

TEST(ChaCha20Poly1305, EveryFlippedBitIsRefusedAndNothingWritten)
{
    const bytes key = pattern(32, 41);
    const bytes nonce = pattern(12, 42);
    const bytes ad = pattern(17, 43);
    const bytes pt = pattern(17, 44);
    const bytes sealed = seal(key, nonce, ad, pt);

    // Which buffer to damage: 0 the ciphertext, 1 the tag, 2 the AAD.
    for (int part = 0; part < 3; part++) {
        size_t from = part == 1 ? 17 : 0;
        size_t to = part == 2 ? ad.size() : part == 0 ? 17 : sealed.size();
        for (size_t bit = from * 8; bit < to * 8; bit++) {
            bytes in = sealed, a = ad;
            (part == 2 ? a : in)[bit / 8] ^= (uint8_t)(1u << (bit % 8));
            chacha20poly1305ctx ctx, before;
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            before = ctx;
            bytes out(pt.size() + 1, 0xee);
            ASSERT_EQ(chacha20poly1305read(&ctx, out.data(), a.data(), a.size(), in.data(),
                                           in.size()),
                      -1)
                << "part " << part << " bit " << bit;
            ASSERT_EQ(out, bytes(pt.size() + 1, 0xee));
            ASSERT_EQ(memcmp(&ctx, &before, sizeof ctx), 0) << "failed open moved the key";

            // In place: the damaged input stays as it was.
            bytes copy = in;
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read(&ctx, in.data(), a.data(), a.size(), in.data(),
                                           in.size()),
                      -1);
            ASSERT_EQ(in, copy);
        }
    }
}

TEST(ChaCha20Poly1305, KeyRatchetsAfterSealAndSuccessfulOpen)
{
    const bytes key = pattern(32, 51);
    const bytes nonce = pattern(12, 52);
    const bytes m1 = pattern(40, 53), m2 = pattern(40, 54);

    chacha20poly1305ctx tx;
    chacha20poly1305init(&tx, key.data(), nonce.data());
    bytes c1(56), c2(56);
    chacha20poly1305write(&tx, c1.data(), nullptr, 0, m1.data(), 40);
    // The next key is bytes 32..63 of block 0; counter and nonce stay.
    EXPECT_EQ(tohex(tx.key, 32), tohex(keystream(key, nonce, 0, 64)).substr(64));
    chacha20poly1305write(&tx, c2.data(), nullptr, 0, m2.data(), 40);

    // Re-initialising reproduces the first message; the second differs from
    // a fresh seal of the same plaintext.
    EXPECT_EQ(c1, seal(key, nonce, bytes(), m1));
    EXPECT_NE(c2, seal(key, nonce, bytes(), m2));

    // A receiver opening in order stays in step, and a failed open in
    // between does not throw it off.
    chacha20poly1305ctx rx;
    chacha20poly1305init(&rx, key.data(), nonce.data());
    bytes out(40);
    ASSERT_EQ(chacha20poly1305read(&rx, out.data(), nullptr, 0, c1.data(), 56), 0);
    EXPECT_EQ(out, m1);
    bytes bad = c2;
    bad[0] ^= 1;
    ASSERT_EQ(chacha20poly1305read(&rx, out.data(), nullptr, 0, bad.data(), 56), -1);
    ASSERT_EQ(chacha20poly1305read(&rx, out.data(), nullptr, 0, c2.data(), 56), 0);
    EXPECT_EQ(out, m2);
    EXPECT_EQ(memcmp(&rx, &tx, sizeof rx), 0);
}

TEST(Verify16, EqualOnlyWhenEveryBitMatches)
{
    const bytes a = pattern(16, 61);
    EXPECT_EQ(verify16(a.data(), a.data()), 0);
    bytes b = a;
    EXPECT_EQ(verify16(a.data(), b.data()), 0);
    // Each single bit, including those that a fold of the upper half of a
    // 64-bit word would have to catch.
    for (int bit = 0; bit < 128; bit++) {
        b = a;
        b[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        ASSERT_EQ(verify16(a.data(), b.data()), -1) << bit;
    }
    // Differences whose 64-bit words are 2^63 + 1 (wrong without folding)
    // and have equal halves (wrong if the halves were XORed, not ORed).
    const char *diffs[] = {"ffffffffffffffffffffffffffffffff", "01000000000000800000000000000000",
                           "00000000000000000100000000000080", "01000000010000000100000001000000",
                           "00000000000000000700000007000000"};
    const bytes zeros(16, 0);
    for (const char *d : diffs)
        EXPECT_EQ(verify16(unhex(d).data(), zeros.data()), -1) << d;
}

}  // namespace
