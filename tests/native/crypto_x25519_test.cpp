// X25519 (RFC 7748): published vectors, the Wycheproof suite, small-order
// points, and the calling contract (clamping on a private copy, aliasing,
// result byte).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "crypto/crypto.h"

namespace {

typedef std::array<uint8_t, 32> bytes32;

bytes32 unhex(const std::string &h)
{
    bytes32 b{};
    EXPECT_EQ(h.size(), 64u) << h;
    for (size_t i = 0; i < 32 && 2 * i + 1 < h.size(); i++)
        b[i] = (uint8_t)std::stoul(h.substr(2 * i, 2), nullptr, 16);
    return b;
}

std::string tohex(const uint8_t *b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

int orfold(const uint8_t *b)
{
    int r = 0;
    for (int i = 0; i < 32; i++)
        r |= b[i];
    return r;
}

// Runs x25519 into a buffer with a guard byte after it; checks the guard
// and that the result is the OR of the output bytes. Returns the output
// as hex.
std::string dh(const bytes32 &scalar, const bytes32 &point, int *result = nullptr)
{
    uint8_t out[33];
    std::memset(out, 0x5a, sizeof out);
    int r = x25519(out, scalar.data(), point.data());
    EXPECT_EQ(out[32], 0x5a) << "write past the 32-byte output";
    EXPECT_EQ(r, orfold(out));
    if (result)
        *result = r;
    return tohex(out);
}

std::string pub(const bytes32 &secret)
{
    uint8_t out[33];
    std::memset(out, 0x5a, sizeof out);
    int r = x25519pub(out, secret.data());
    EXPECT_EQ(out[32], 0x5a) << "write past the 32-byte output";
    EXPECT_EQ(r, orfold(out));
    return tohex(out);
}

const std::string zero64(64, '0');

bytes32 basepoint()
{
    bytes32 b;
    std::memcpy(b.data(), curve25519basepoint, 32);
    return b;
}

// RFC 7748 section 5.2. The second point has bit 255 set, which must be
// ignored.
struct vector {
    const char *scalar, *point, *out;
};
const vector rfc7748[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519, Rfc7748Vectors)
{
    for (const vector &v : rfc7748) {
        int r;
        EXPECT_EQ(dh(unhex(v.scalar), unhex(v.point), &r), v.out);
        EXPECT_NE(r, 0);
    }
}

// RFC 7748 section 5.2, iterated: k = u = 9; then (k, u) = (X25519(k, u), k).
std::string iterate(long n)
{
    uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (long i = 0; i < n; i++) {
        x25519(r, k, u);
        std::memcpy(u, k, 32);
        std::memcpy(k, r, 32);
    }
    return tohex(k);
}

TEST(X25519, Rfc7748Iterated)
{
    EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// About two minutes; run with --gtest_also_run_disabled_tests.
TEST(X25519, DISABLED_Rfc7748IteratedMillion)
{
    EXPECT_EQ(iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman)
{
    bytes32 alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    bytes32 bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const std::string alicepub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const std::string bobpub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

    EXPECT_EQ(pub(alice), alicepub);
    EXPECT_EQ(pub(bob), bobpub);
    EXPECT_EQ(dh(alice, unhex(bobpub)), shared);
    EXPECT_EQ(dh(bob, unhex(alicepub)), shared);
    EXPECT_EQ(dh(alice, basepoint()), alicepub);
}

// The u-coordinates of the points of order 1, 2, 4 and 8, and the
// non-canonical encodings p and p + 1 of 0 and 1. Each must give the
// all-zero output and result 0, also with bit 255 set.
const char *const loworder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",  // 0
    "0100000000000000000000000000000000000000000000000000000000000000",  // 1
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
};

TEST(X25519, LowOrderPointsGiveZero)
{
    const bytes32 scalars[] = {
        unhex(zero64),
        unhex(std::string(64, 'f')),
        unhex(rfc7748[0].scalar),
        unhex(rfc7748[1].scalar),
        unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
    };
    for (const char *hex : loworder) {
        bytes32 point = unhex(hex);
        for (int top = 0; top < 2; top++) {
            if (top)
                point[31] |= 0x80;
            for (const bytes32 &k : scalars) {
                int r = -1;
                EXPECT_EQ(dh(k, point, &r), zero64) << hex << " top bit " << top;
                EXPECT_EQ(r, 0) << hex << " top bit " << top;
            }
        }
    }
}

// Bit 255 of the point is masked, so both forms give one output; this
// includes points just below 2^255 (non-canonical 2^255 - 1 = p + 18).
TEST(X25519, PointTopBitIgnored)
{
    const bytes32 k = unhex(rfc7748[0].scalar);
    const char *const points[] = {
        rfc7748[0].point,
        rfc7748[1].point,
        "0900000000000000000000000000000000000000000000000000000000000000",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char *hex : points) {
        bytes32 lo = unhex(hex), hi = lo;
        lo[31] &= 0x7f;
        hi[31] |= 0x80;
        EXPECT_EQ(dh(k, lo), dh(k, hi)) << hex;
    }
    // 2^255 - 1 acts as its residue 18.
    bytes32 eighteen{};
    eighteen[0] = 18;
    EXPECT_EQ(dh(k, unhex(points[3])), dh(k, eighteen));
}

// The scalar is clamped on a private copy; the inputs are read in full
// before out is written, so out may be the scalar or the point buffer.
TEST(X25519, InputsPreservedAndAliasing)
{
    const vector &v = rfc7748[1];  // scalar with bits that clamping changes
    const bytes32 scalar = unhex(v.scalar), point = unhex(v.point);

    bytes32 k = scalar, u = point;
    uint8_t out[32];
    x25519(out, k.data(), u.data());
    EXPECT_EQ(tohex(out), v.out);
    EXPECT_EQ(k, scalar);
    EXPECT_EQ(u, point);

    bytes32 inplace = scalar;
    EXPECT_NE(x25519(inplace.data(), inplace.data(), point.data()), 0);
    EXPECT_EQ(tohex(inplace.data()), v.out);

    inplace = point;
    EXPECT_NE(x25519(inplace.data(), scalar.data(), inplace.data()), 0);
    EXPECT_EQ(tohex(inplace.data()), v.out);

    // Scalar, point and out all one buffer: X25519(k, k).
    bytes32 same = scalar, expected;
    x25519(expected.data(), scalar.data(), scalar.data());
    x25519(same.data(), same.data(), same.data());
    EXPECT_EQ(same, expected);

    bytes32 secret = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_NE(x25519pub(secret.data(), secret.data()), 0);
    EXPECT_EQ(tohex(secret.data()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, TrimScalar)
{
    const std::string inputs[] = {
        zero64,
        std::string(64, 'f'),
        rfc7748[1].scalar,
    };
    for (const std::string &hex : inputs) {
        const bytes32 in = unhex(hex);
        bytes32 out{}, inplace = in;
        trim_scalar(out.data(), in.data());
        trim_scalar(inplace.data(), inplace.data());
        EXPECT_EQ(out, inplace) << hex;
        EXPECT_EQ(out[0], in[0] & 248) << hex;
        EXPECT_EQ(out[31], (in[31] & 127) | 64) << hex;
        for (int i = 1; i < 31; i++)
            EXPECT_EQ(out[i], in[i]) << hex << " byte " << i;
        // The ladder clamps the same way: the trimmed scalar is equivalent.
        EXPECT_EQ(pub(out), pub(in)) << hex;
    }
}

// The all-zero secret clamps to 2^254, whose public key is not zero.
TEST(X25519, PublicKeyOfZeroSecret)
{
    bytes32 zero{};
    uint8_t out[32];
    EXPECT_NE(x25519pub(out, zero.data()), 0);
    EXPECT_EQ(tohex(out), "2fe57da347cd62431528daac5fbb290730fff684afc4cfc2ed90995f58cb3b74");
    EXPECT_EQ(zero, bytes32{});
}

// Both sides of an exchange agree, and the public key is X25519(k, 9), for
// a spread of scalars (fixed seed).
TEST(X25519, DiffieHellmanAgrees)
{
    std::mt19937 rng(7748);
    for (int i = 0; i < 32; i++) {
        bytes32 a, b;
        for (int j = 0; j < 32; j++) {
            a[j] = (uint8_t)rng();
            b[j] = (uint8_t)rng();
        }
        std::string apub = pub(a), bpub = pub(b);
        EXPECT_EQ(apub, dh(a, basepoint()));
        int r = 0;
        std::string s = dh(a, unhex(bpub), &r);
        EXPECT_NE(r, 0);
        EXPECT_EQ(s, dh(b, unhex(apub)));
    }
}

// Wycheproof x25519_test.json: every case, valid and acceptable, must
// reproduce `shared` exactly; an all-zero `shared` must come with result 0.
TEST(X25519, Wycheproof)
{
    std::ifstream f(TW_TESTDATA "/wycheproof/x25519_test.json");
    ASSERT_TRUE(f.is_open());
    nlohmann::json doc = nlohmann::json::parse(f);
    long count = 0, zeros = 0;
    for (const auto &group : doc["testGroups"]) {
        ASSERT_EQ(group["curve"], "curve25519");
        for (const auto &t : group["tests"]) {
            const std::string shared = t["shared"].get<std::string>();
            int r = -1;
            EXPECT_EQ(dh(unhex(t["private"].get<std::string>()), unhex(t["public"].get<std::string>()), &r), shared)
                << "tcId " << t["tcId"] << ": " << t["comment"];
            if (shared == zero64) {
                EXPECT_EQ(r, 0) << "tcId " << t["tcId"];
                zeros++;
            } else {
                EXPECT_NE(r, 0) << "tcId " << t["tcId"];
            }
            count++;
        }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<long>());
    EXPECT_GT(zeros, 0);
}

}  // namespace
