// SHA-256, HMAC-SHA-256 and single-block HKDF-SHA-256 against FIPS 180-4,
// RFC 4231 and RFC 5869, plus streaming properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto_testutil.h"

namespace {

// Hashes the whole message with one init, update and final pass and returns the 32-byte digest as
// a vector. The split and streaming tests below compare their results against this one-shot value.
bytes sha(const bytes &m)
{
    sha256ctx c;
    uint8_t out[32];
    sha256init(&c);
    sha256update(&c, m.data(), (uint32_t)m.size());
    sha256final(&c, out);
    return bytes(out, out + 32);
}

// One-shot HMAC-SHA-256 of the whole message, copying out the full 32-byte tag. Truncated vectors
// are checked by comparing only a prefix of its hex.
bytes hmac(const bytes &k, const bytes &m)
{
    uint8_t out[32];
    hmacsha256(k.data(), k.size(), m.data(), (uint32_t)m.size(), out);
    return bytes(out, out + 32);
}

// Bytes 0, 1, 2, ... modulo 256.
bytes counting(size_t n)
{
    // The cast to uint8_t wraps the count, matching Python's i & 0xff. For example,
    // counting(300)[256] is 0x00 and counting(65) ends in 0x40.
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)i;
    return b;
}

// A message and its expected digest as 64 lowercase hex digits, compared as a string against tohex
// of the computed digest.
struct shavector {
    bytes msg;
    const char *digest;
};

// FIPS 180-4 examples, and lengths around the padding boundary: 55 bytes
// leave room for the length in the block, 56 and 63 push it into a second
// block, 64 is exactly one block. The digests of the counting messages come
// from Python:
//   python3 -c 'import hashlib; print(hashlib.sha256(bytes(i & 0xff for i in range(N))).hexdigest())'
const shavector shavectors[] = {
    {frombytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {frombytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {frombytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {frombytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmno"
               "pqklmnopqrlmnopqrsmnopqrstnopqrstu"),
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
    {counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
    {counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
    {counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
    {counting(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
    {counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
    {counting(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
    {counting(128), "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
};

TEST(Sha256, Vectors)
{
    for (const shavector &v : shavectors) {
        SCOPED_TRACE(v.msg.size());
        EXPECT_EQ(tohex(sha(v.msg)), v.digest);
    }
}

TEST(Sha256, EverySplitInTwoMatchesOneShot)
{
    for (const shavector &v : shavectors) {
        size_t n = v.msg.size();
        // k runs to n inclusive, so the all-in-second and all-in-first splits are both covered.
        // The empty message gets a single split at k = 0.
        for (size_t k = 0; k <= n; k++) {
            sha256ctx c;
            uint8_t out[33];
            // A guard byte after the 32-byte output fails the test if final writes more than the
            // digest.
            out[32] = 0xa5;  // guard
            sha256init(&c);
            sha256update(&c, v.msg.data(), (uint32_t)k);
            // A zero-length update with a null pointer between the halves must leave the running
            // state unchanged.
            sha256update(&c, nullptr, 0);
            sha256update(&c, v.msg.data() + k, (uint32_t)(n - k));
            sha256final(&c, out);
            ASSERT_EQ(tohex(out, 32), v.digest) << "length " << n << " split at " << k;
            ASSERT_EQ(out[32], 0xa5);
        }
    }
}

TEST(Sha256, OneMillionAInUnevenPieces)
{
    const bytes a(1000000, 'a');
    const char *want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(tohex(sha(a)), want);

    // Pieces that start and end at every offset within a block, some
    // spanning several blocks.
    static const size_t pieces[] = {1, 63, 64, 65, 127, 3, 200, 4096, 7, 1000};
    sha256ctx c;
    uint8_t out[32];
    sha256init(&c);
    size_t done = 0;
    // The piece sizes cycle and sum to 5626 per round. After 177 rounds (995802 bytes), the
    // remaining 4198 bytes take pieces 1 to 200 (523 bytes), and min then clamps the 4096 piece to
    // 3675, so done ends exactly at 1000000.
    for (size_t i = 0; done < a.size(); i++) {
        size_t n = std::min(pieces[i % 10], a.size() - done);
        sha256update(&c, a.data() + done, (uint32_t)n);
        done += n;
    }
    sha256final(&c, out);
    EXPECT_EQ(tohex(out, 32), want);
}

/// HMAC-SHA-256 ///

struct hmacvector {
    // The HMAC key, which may be shorter than, equal to or longer than the 64-byte block.
    bytes key;
    bytes msg;
    const char *tag;  // shorter than 64 digits: a truncated tag (case 5)
};

// RFC 4231 section 4, test cases 1 to 7.
const hmacvector rfc4231[] = {
    {bytes(20, 0x0b), frombytes("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {frombytes("Jefe"), frombytes("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {bytes(20, 0xaa), bytes(50, 0xdd),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {bytes(20, 0x0c), frombytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {bytes(131, 0xaa), frombytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {bytes(131, 0xaa),
     frombytes("This is a test using a larger than block-size key and a larger than "
               "block-size data. The key needs to be hashed before being used by the HMAC "
               "algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    // A key of exactly one block is used as it is. From Python:
    //   python3 -c 'import hmac; print(hmac.new(bytes(range(64)), b"sixty-four byte key", "sha256").hexdigest())'
    {counting(64), frombytes("sixty-four byte key"),
     "94fbbed2e6254a9d61efd004feddcae9c4fae48c965af84977023ac95ba06435"},
};

TEST(HmacSha256, Vectors)
{
    int n = 0;
    for (const hmacvector &v : rfc4231) {
        SCOPED_TRACE(++n);
        // The number of tag bytes to check, half the hex length. Case 5 has 32 digits, so only the
        // first 16 bytes of each computed tag are compared.
        size_t want = strlen(v.tag) / 2;
        EXPECT_EQ(tohex(hmac(v.key, v.msg)).substr(0, 2 * want), v.tag);

        // Streaming, one byte at a time, gives the same tag.
        hmacsha256ctx c;
        uint8_t out[33];
        out[32] = 0x5a;
        hmacsha256init(&c, v.key.data(), v.key.size());
        // Feeding single bytes makes the context buffer across every block boundary of the
        // message, including the 152-byte message of case 7.
        for (uint8_t b : v.msg)
            hmacsha256update(&c, &b, 1);
        hmacsha256final(&c, out);
        // tohex over only want bytes compares the truncated prefix. The 0x5a guard at out[32]
        // checks that final writes no more than 32 bytes.
        EXPECT_EQ(tohex(out, want), v.tag);
        EXPECT_EQ(out[32], 0x5a);
    }
}

TEST(HmacSha256, KeysUpToOneBlockAreUsedLongerOnesHashed)
{
    const bytes m = frombytes("message");
    for (size_t len : {63, 64, 65, 131}) {
        // The lengths sit on both sides of the 64-byte block size.
        bytes k = pattern(len);
        bytes hashed = sha(k);
        // HMAC replaces a key longer than the block with its SHA-256 digest, so the tags match. At
        // 63 and 64 bytes the key is zero-padded as it is, and the 32-byte hashed key is a
        // different key, so the tags differ.
        if (len > 64)
            EXPECT_EQ(hmac(k, m), hmac(hashed, m)) << len;
        else
            EXPECT_NE(hmac(k, m), hmac(hashed, m)) << len;
    }
}

TEST(HmacSha256, EmptyAndNullKeyEqualZeroKey)
{
    const bytes m = frombytes("message");
    uint8_t nullkey[32];
    // A null key with length 0 must behave like an empty key.
    hmacsha256(nullptr, 0, m.data(), (uint32_t)m.size(), nullkey);
    // python3 -c 'import hmac; print(hmac.new(b"", b"message", "sha256").hexdigest())'
    const char *want = "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4";
    EXPECT_EQ(tohex(nullkey, 32), want);
    EXPECT_EQ(tohex(hmac(bytes(), m)), want);
    // HMAC zero-pads keys to 64 bytes, so 32 zero bytes pad to the same block as an empty key and
    // give the same tag.
    EXPECT_EQ(tohex(hmac(bytes(32, 0), m)), want);
}

TEST(HmacSha256, CopiedContextsContinueIndependently)
{
    const bytes key = pattern(40, 7);
    const bytes msg = pattern(300, 8);
    const bytes want = hmac(key, msg);

    hmacsha256ctx base;
    hmacsha256init(&base, key.data(), key.size());
    // Plain assignment must duplicate the whole state, so that updating one context does not
    // disturb the other.
    hmacsha256ctx copy = base;

    // The original in uneven pieces, the copy in one call.
    uint8_t a[32], b[32];
    // 1 + 70 + 229 bytes make up the whole 300-byte message, with splits that fall inside the
    // first and later blocks.
    hmacsha256update(&base, msg.data(), 1);
    hmacsha256update(&base, msg.data() + 1, 70);
    hmacsha256update(&base, msg.data() + 71, 229);
    hmacsha256final(&base, a);
    hmacsha256update(&copy, msg.data(), (uint32_t)msg.size());
    hmacsha256final(&copy, b);
    EXPECT_EQ(bytes(a, a + 32), want);
    EXPECT_EQ(bytes(b, b + 32), want);

    // A copy taken mid-message branches: each branch is the tag of its own
    // complete message.
    hmacsha256ctx mid;
    hmacsha256init(&mid, key.data(), key.size());
    hmacsha256update(&mid, msg.data(), 100);
    // The copy is taken after 100 bytes. mid then adds 200 bytes and gives the full 300-byte tag,
    // while branch adds 5 bytes and gives the tag of the first 105 bytes.
    hmacsha256ctx branch = mid;
    hmacsha256update(&mid, msg.data() + 100, 200);
    hmacsha256final(&mid, a);
    hmacsha256update(&branch, msg.data() + 100, 5);
    hmacsha256final(&branch, b);
    EXPECT_EQ(bytes(a, a + 32), want);
    EXPECT_EQ(bytes(b, b + 32), hmac(key, bytes(msg.begin(), msg.begin() + 105)));
}

/// HKDF-SHA-256 ///

struct hkdfvector {
    // ikm, salt and info are fed with their sizes, and empty vectors test the zero-length paths.
    bytes ikm, salt, info;
    const char *okm;  // the first 32 bytes of the RFC's output
};

// RFC 5869 appendix A, test cases 1 to 3 (3 has empty salt and info).
const hkdfvector rfc5869[] = {
    {bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
    {counting(80),
     unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384858687"
           "88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
     unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
           "d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
    {bytes(22, 0x0b), bytes(), bytes(),
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
};

TEST(HkdfSha256, Rfc5869)
{
    int n = 0;
    for (const hkdfvector &v : rfc5869) {
        SCOPED_TRACE(++n);
        uint8_t out[33];
        // hkdfsha256 takes no output length. The guard byte checks that it writes exactly one
        // 32-byte block.
        out[32] = 0xc3;
        hkdfsha256(v.ikm.data(), (uint32_t)v.ikm.size(), v.salt.data(),
                   (uint32_t)v.salt.size(), v.info.data(), (uint32_t)v.info.size(), out);
        // The RFC outputs are 42 and 82 bytes long, so only their first 32 bytes are expected
        // here.
        EXPECT_EQ(tohex(out, 32), v.okm);
        EXPECT_EQ(out[32], 0xc3);
    }
}

TEST(HkdfSha256, NullSaltIsTheDefaultSalt)
{
    const bytes ikm = pattern(16, 3);
    const bytes zeros(32, 0);
    uint8_t a[32], b[32];
    // RFC 5869 makes an absent salt a string of HashLen zero bytes, so a null zero-length salt
    // must equal 32 zero bytes.
    hkdfsha256(ikm.data(), 16, nullptr, 0, "header", 6, a);
    hkdfsha256(ikm.data(), 16, zeros.data(), 32, "header", 6, b);
    EXPECT_EQ(tohex(a, 32), tohex(b, 32));
}

}  // namespace
