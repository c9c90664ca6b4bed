// ML-KEM-768 against outside vectors (tests/data/pq, see its README):
// Wycheproof key generation, encapsulation (invalid keys refused) and
// decapsulation (wrong lengths refused, implicit rejection); the CCTV
// files (one key generation with its intermediate values, decapsulations
// a zero-terminated comparison gets wrong, key generations whose matrix
// sampling needs unusually much SHAKE128 output, keys failing the modulus
// check); and the CCTV accumulated test over 10,000 random key pairs.
//
// Every key generation here is the final standard's, G(d || 3), as the
// library ships it. The one exception is the key generation of the
// intermediate-values file, made with the initial public draft of FIPS 203
// (G(d), no rank byte): its encapsulation and decapsulation steps, which
// the final standard did not change, are checked from the file's own keys.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/crypto.h"
#include "crypto_testutil.h"
#include "inflate.h"

namespace {

using json = nlohmann::json;

json load(const char *name) { return json::parse(readtestdata(std::string("pq/") + name)); }

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Key generation from the 64-byte seed d || z.
void keygen(const bytes &seed, bytes &ek, bytes &dk)
{
    ASSERT_EQ(seed.size(), 64u);
    ek.assign(1184, 0);
    dk.assign(2400, 0);
    mlkem768keygen(ek.data(), dk.data(), seed.data(), seed.data() + 32);
}

// Decapsulation into a guarded buffer; returns the result and K.
int decaps(const bytes &dk, const bytes &ct, bytes &K)
{
    K.assign(33, 0xee);
    int r = mlkem768decaps(K.data(), dk.data(), ct.data(), ct.size());
    EXPECT_EQ(K.back(), 0xee);
    K.pop_back();
    return r;
}

int encaps(const bytes &ek, const bytes &m, bytes &K, bytes &ct)
{
    K.assign(33, 0xee);
    ct.assign(1089, 0xee);
    int r = mlkem768encaps(K.data(), ct.data(), ek.data(), ek.size(), m.data());
    EXPECT_EQ(K.back(), 0xee);
    EXPECT_EQ(ct.back(), 0xee);
    K.pop_back();
    ct.pop_back();
    return r;
}

TEST(MlKem, WycheproofKeygen)
{
    json doc = load("mlkem_768_keygen_seed_test.json");
    for (const json &group : doc["testGroups"]) {
        ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
        for (const json &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
            ASSERT_EQ(t["result"], "valid");
            bytes ek, dk;
            keygen(unhex(t["seed"]), ek, dk);
            EXPECT_EQ(tohex(ek), t["ek"]);
            EXPECT_EQ(tohex(dk), t["dk"]);
        }
    }
}

// "valid": K and c reproduced. "invalid" (keys too short or too long, or
// with a coefficient not below q, flag ModulusOverflow or "Public key not
// reduced"): refused, nothing written.
TEST(MlKem, WycheproofEncaps)
{
    json doc = load("mlkem_768_encaps_test.json");
    for (const json &group : doc["testGroups"]) {
        for (const json &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
            bytes ek = unhex(t["ek"]), m = unhex(t["m"]), K, ct;
            int r = encaps(ek, m, K, ct);
            if (t["result"] == "valid") {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(tohex(ct), t["c"]);
                EXPECT_EQ(tohex(K), t["K"]);
                EXPECT_EQ(mlkem768checkek(ek.data(), ek.size()), 0);
            } else {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(K, bytes(32, 0xee));
                EXPECT_EQ(ct, bytes(1088, 0xee));
                EXPECT_EQ(mlkem768checkek(ek.data(), ek.size()), -1);
            }
        }
    }
}

// "valid": the seed's key pair decapsulates c to K, implicit rejection
// included (random and bit-flipped ciphertexts; the Strcmp flag marks
// re-encryptions that differ from c only after a zero byte). "invalid":
// a seed of the wrong length, which the fixed-size key generation cannot
// take, or a ciphertext of the wrong length, which decapsulation refuses.
TEST(MlKem, WycheproofDecaps)
{
    json doc = load("mlkem_768_test.json");
    for (const json &group : doc["testGroups"]) {
        for (const json &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " " << t["comment"]);
            bytes seed = unhex(t["seed"]), ct = unhex(t["c"]), ek, dk, K;
            if (seed.size() != 64) {
                EXPECT_EQ(t["result"], "invalid");
                continue;
            }
            keygen(seed, ek, dk);
            EXPECT_EQ(tohex(ek), t["ek"]);
            int r = decaps(dk, ct, K);
            if (t["result"] == "valid") {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(tohex(K), t["K"]);
            } else {
                EXPECT_NE(ct.size(), 1088u);
                EXPECT_EQ(r, -1);
                EXPECT_EQ(K, bytes(32, 0xee));
            }
        }
    }
}

// The CCTV text files: "name = value" lines. Hex values are kept, others
// (the coefficient lists of the intermediate file) skipped; a repeated
// name keeps its first value.
std::map<std::string, bytes> loadcctv(const char *name)
{
    std::istringstream in(readtestdata(std::string("pq/") + name));
    std::map<std::string, bytes> v;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = "), last = line.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), val = line.substr(last + 3);
        if (val.empty() || val.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        v.emplace(key, unhex(val));
    }
    return v;
}

// Whatever a file gives of key generation (d, z -> ek, dk; unless its
// keys are the draft's), encapsulation (ek, m -> c, K) and decapsulation
// (dk, c -> K) is checked.
void checkcctv(const std::map<std::string, bytes> &v, bool draftkeys)
{
    auto has = [&](const char *k) { return v.count(k) > 0; };
    if (has("d") && !draftkeys) {
        bytes ek, dk;
        keygen(cat(v.at("d"), v.at("z")), ek, dk);
        EXPECT_EQ(tohex(ek), tohex(v.at("ek")));
        EXPECT_EQ(tohex(dk), tohex(v.at("dk")));
    }
    if (has("m")) {
        bytes K, ct;
        ASSERT_EQ(encaps(v.at("ek"), v.at("m"), K, ct), 0);
        EXPECT_EQ(tohex(ct), tohex(v.at("c")));
        EXPECT_EQ(tohex(K), tohex(v.at("K")));
    }
    bytes K;
    ASSERT_EQ(decaps(v.at("dk"), v.at("c"), K), 0);
    EXPECT_EQ(tohex(K), tohex(v.at("K")));
}

TEST(MlKem, CctvVectors)
{
    const std::pair<const char *, bool> files[] = {{"mlkem768_intermediate.txt", true},
                                                   {"mlkem768_strcmp.txt", false},
                                                   {"mlkem768_unlucky.txt", false}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.first);
        checkcctv(loadcctv(f.first), f.second);
    }
}

// The hashing steps of the intermediate file's encapsulation: H(ek), as dk
// holds it, and (K, r) = G(m || H(ek)).
TEST(MlKem, CctvIntermediateHashes)
{
    std::map<std::string, bytes> v = loadcctv("mlkem768_intermediate.txt");
    uint8_t g[64];
    const bytes &ek = v.at("ek"), &dk = v.at("dk");
    sha3_256(g, ek.data(), ek.size());
    EXPECT_EQ(tohex(g, 32), tohex(v.at("H(ek)")));
    EXPECT_EQ(tohex(dk.data() + 2336, 32), tohex(v.at("H(ek)")));
    bytes in = cat(v.at("m"), v.at("H(ek)"));
    sha3_512(g, in.data(), in.size());
    EXPECT_EQ(tohex(g, 32), tohex(v.at("K")));
    EXPECT_EQ(tohex(g + 32, 32), tohex(v.at("r")));
}

TEST(MlKem, BadEncapsulationKeysRefused)
{
    std::string gz = readtestdata("pq/mlkem768_bad_encaps_keys.txt.gz");
    bytes text;
    ASSERT_TRUE(inflate_all(frombytes(gz), text));
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    uint8_t m[32] = {0};
    while (std::getline(in, line)) {
        bytes ek = unhex(line);
        ASSERT_EQ(ek.size(), 1184u);
        EXPECT_EQ(mlkem768checkek(ek.data(), ek.size()), -1) << line.substr(0, 16);
        bytes K(32), ct(1088);
        EXPECT_EQ(mlkem768encaps(K.data(), ct.data(), ek.data(), ek.size(), m), -1);
    }
}

// CCTV's accumulated test for the final standard: a SHAKE128 stream of
// empty input supplies d, z, m and a random ciphertext for each of 10,000
// key pairs; ek, dk, the encapsulation's ct and K, and the random
// ciphertext's rejection key go into a second SHAKE128, whose first 32
// output bytes are fixed.
TEST(MlKem, Accumulated10000)
{
    keccakctx rng, acc;
    shake128init(&rng);
    keccakfinal(&rng);
    shake128init(&acc);
    uint8_t d[32], z[32], m[32], rct[1088], ek[1184], dk[2400], ct[1088], K[32], K2[32];
    for (int i = 0; i < 10000; i++) {
        keccaksqueeze(&rng, d, 32);
        if (i == 0) {
            ASSERT_EQ(tohex(d, 16), "7f9c2ba4e88f827d616045507605853e");
        }
        keccaksqueeze(&rng, z, 32);
        keccaksqueeze(&rng, m, 32);
        keccaksqueeze(&rng, rct, sizeof rct);
        mlkem768keygen(ek, dk, d, z);
        ASSERT_EQ(mlkem768encaps(K, ct, ek, sizeof ek, m), 0);
        ASSERT_EQ(mlkem768decaps(K2, dk, ct, sizeof ct), 0);
        ASSERT_EQ(tohex(K2, 32), tohex(K, 32)) << "test " << i;
        keccakabsorb(&acc, ek, sizeof ek);
        keccakabsorb(&acc, dk, sizeof dk);
        keccakabsorb(&acc, ct, sizeof ct);
        keccakabsorb(&acc, K, sizeof K);
        ASSERT_EQ(mlkem768decaps(K, dk, rct, sizeof rct), 0);
        keccakabsorb(&acc, K, sizeof K);
    }
    keccakfinal(&acc);
    uint8_t out[32];
    keccaksqueeze(&acc, out, sizeof out);
    EXPECT_EQ(tohex(out, 32), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
