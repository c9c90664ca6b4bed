// scrypt and its PBKDF2-HMAC-SHA-256 layer against RFC 7914 and against
// known answers from Python's hashlib for the parameters the library uses.
// The N = 2^18 case allocates 256 MiB; in an optimised build the whole
// suite runs in about a second.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "runtime/runtime.h"
#include "crypto_testutil.h"

namespace {

struct scryptvector {
    std::string pass, salt;
    uint32_t N, r, p;
    const char *out;
};

const std::string agesalt = std::string("age-encryption.org/v1/scrypt") +
                            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
                                        "\x0c\x0d\x0e\x0f",
                                        16);

const scryptvector scryptvectors[] = {
    // RFC 7914 section 12, all but N = 2^20, r = 8 (1 GiB).
    {"", "", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password", "NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
     "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
    // The library's own parameters (r = 8, p = 1, 32 bytes) with an age
    // v1 scrypt salt (label, then 16 salt bytes 00..0f), from:
    //   python3 -c "import hashlib; s=b'age-encryption.org/v1/scrypt'+bytes(range(16));
    //     print(hashlib.scrypt(b'correct horse battery staple', salt=s, n=1<<W, r=8, p=1,
    //     dklen=32, maxmem=1<<29).hex())"
    // for W = 1, 10 and 18.
    {"correct horse battery staple", agesalt, 1u << 1, 8, 1,
     "032e9ad7ffb8fba63861330e74c449ffd3012e4908a24c0eacb6c0066c92e94c"},
    {"correct horse battery staple", agesalt, 1u << 10, 8, 1,
     "39c53f3f8d2ecada70aa0eac1cb082d1666f41caa7734470ad19c5706e719ec6"},
    {"correct horse battery staple", agesalt, 1u << 18, 8, 1,
     "9faba23d399a2d67d43b634cf7be98fbcaa368519a6bce21279e2e1dcd1848bd"},
};

TEST(Scrypt, Vectors)
{
    for (const scryptvector &v : scryptvectors) {
        SCOPED_TRACE(testing::Message() << "N " << v.N << " r " << v.r << " p " << v.p);
        size_t n = strlen(v.out) / 2;
        bytes out(n + 1, 0xee);
        ASSERT_EQ(scrypt(v.pass.data(), v.pass.size(), v.salt.data(), (uint32_t)v.salt.size(),
                         v.N, v.r, v.p, out.data(), n),
                  nullptr);
        EXPECT_EQ(tohex(out.data(), n), v.out);
        EXPECT_EQ(out.back(), 0xee);
    }
}

TEST(Scrypt, ShortAndOddOutputsArePrefixes)
{
    // python3 -c "import hashlib; print(hashlib.scrypt(b'', salt=b'NaCl', n=16, r=1, p=1,
    //   dklen=96).hex())"
    const std::string full =
        "e9353f5e6fda27bfbd038b928f2b651b60593b74f3641f2bb287f0c0c714983c"
        "5dc9594a9bd0e795fe606d5ede9b354e604392898be45062b2ca77a85d6ddbd5"
        "f9bb1f5d5a8affc208caa1f55c088fbbd9f937ada7e188cc3b1e31a45fa35743";
    for (size_t n : {1, 31, 32, 33, 64, 96}) {
        bytes out(n + 1, 0xee);
        // An empty passphrase may be a null pointer.
        ASSERT_EQ(scrypt(nullptr, 0, "NaCl", 4, 16, 1, 1, out.data(), n), nullptr);
        EXPECT_EQ(tohex(out.data(), n), full.substr(0, 2 * n)) << n;
        EXPECT_EQ(out.back(), 0xee) << n;
    }
}

TEST(Scrypt, AllocationFailureLeavesOutputUntouched)
{
#ifdef TARNWELL_FAULTS
    // First the table, then the block buffer fails; the table is released
    // in the second case (a leak shows under the sanitizer build).
    for (long which : {1, 2}) {
        eclear();
        fault_arm(FAULT_ALLOC, which, ENOMEM);
        bytes out(32, 0xee);
        const char *msg = scrypt("pass", 4, "salt", 4, 1024, 8, 1, out.data(), out.size());
        long calls = fault_calls(FAULT_ALLOC);
        fault_arm(FAULT_ALLOC, 0, 0);
        ASSERT_NE(msg, nullptr) << which;
        EXPECT_STREQ(msg, strerror(ENOMEM));
        EXPECT_EQ(calls, which);
        EXPECT_EQ(out, bytes(32, 0xee));
        EXPECT_EQ(ebuf[0], 0) << "the error buffer is the caller's to set";
    }
#else
    GTEST_SKIP() << "needs the fault-injection build";
#endif
}

// The caller's hook: what it was told, and the call that stops the work.
struct scrypthook {
    int stopat = 0;  // 0: never
    std::vector<uint64_t> done, total;
};

int scryptpoll(void *arg, int32_t stage, uint64_t done, uint64_t total)
{
    scrypthook *h = static_cast<scrypthook *>(arg);
    EXPECT_EQ(stage, JOB_SCRYPT);
    h->done.push_back(done);
    h->total.push_back(total);
    return (int)h->done.size() == h->stopat;
}

// The hook runs every 1024 block mixes with the mixes done of 2N per block;
// the output is the same with it, and a stop leaves the output untouched.
TEST(Scrypt, HookFollowsAndStopsTheWork)
{
    struct hookcase {
        uint32_t N, p;
        int stopat;
    };
    const hookcase cases[] = {{4096, 1, 0}, {4096, 2, 0}, {4096, 1, 1}, {4096, 2, 9},
                              {1024, 1, 0}, {1u << 14, 1, 20}};
    for (const hookcase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "N " << c.N << ", p " << c.p << ", stop at "
                                          << c.stopat);
        bytes want(32);
        ASSERT_EQ(scrypt("pass", 4, "salt", 4, c.N, 8, c.p, want.data(), 32), nullptr);
        scrypthook h;
        h.stopat = c.stopat;
        jobctl job = {1, scryptpoll, &h};
        bytes out(32, 0xee);
        const char *msg = scrypt("pass", 4, "salt", 4, c.N, 8, c.p, out.data(), 32, &job);
        const uint64_t total = 2ull * c.N * c.p;
        EXPECT_EQ(h.total, std::vector<uint64_t>(h.done.size(), total));
        for (size_t i = 0; i < h.done.size(); i++) {
            EXPECT_GT(h.done[i], i ? h.done[i - 1] : 0) << i;
            EXPECT_LE(h.done[i] - (i ? h.done[i - 1] : 0), 2048u) << i;
        }
        if (c.stopat) {
            EXPECT_STREQ(msg, job_interrupted);
            EXPECT_EQ(h.done.size(), (size_t)c.stopat);
            EXPECT_EQ(out, bytes(32, 0xee));
        } else {
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(out, want);
            ASSERT_FALSE(h.done.empty());
            EXPECT_EQ(h.done.back(), total);
        }
    }
}

TEST(Pbkdf2Sha256, OneIteration)
{
    // RFC 7914 section 11, c = 1.
    const char *want =
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783";
    for (size_t n : {1, 31, 32, 33, 64}) {
        bytes out(n + 1, 0xee);
        pbkdf2sha256("passwd", 6, "salt", 4, out.data(), n);
        EXPECT_EQ(tohex(out.data(), n), std::string(want).substr(0, 2 * n)) << n;
        EXPECT_EQ(out.back(), 0xee) << n;
    }
}

}  // namespace

