// Every instruction-set variant of ChaCha20, Poly1305 and the AEAD against
// the portable reference on seeded random input of every length class, the
// choice of variant at load, and the stack the variants leave behind. The
// published vectors run through every variant in
// crypto_chacha20poly1305_test.cpp and crypto_wycheproof_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "crypto/poly1305mul.h"
#include "crypto/variants.h"
#include "crypto_testutil.h"
#include "emulated.h"

namespace {

const size_t GUARD = 16;

void crosscheck(chacha20blocksfn f);
void crosscheck(poly1305blocksfn f);

// Runs crosscheck(f) on each vector variant this CPU has, and on the
// AVX-512 bodies built against scalar intrinsics (tests/emu), which every
// CPU runs.
template <typename F>
void crosscheckall(std::initializer_list<std::pair<const char *, F>> variants)
{
    int ran = 0;
    for (const auto &v : variants) {
        if (!v.second)
            continue;
        SCOPED_TRACE(v.first);
        crosscheck(v.second);
        ran++;
    }
    if (ran == 0)
        GTEST_SKIP() << "no vector variant on this CPU";
}

/// ChaCha20 ///

// Block counts around the 8-, 16- and 32-block strides, and a 64 KiB
// chunk; start counters whose low word carries into the high one inside a
// group.
void crosscheck(chacha20blocksfn f)
{
    const size_t counts[] = {0,  1,  2,  7,  8,  9,  15, 16, 17,   31,  32,
                             33, 47, 48, 49, 63, 64, 65, 95, 1024, 1025};
    const uint64_t starts[] = {0, 5, 0xfffffff8ull, 0xfffffffcull, 0x00000001fffffff1ull};
    for (size_t nblocks : counts) {
        for (uint64_t start : starts) {
            SCOPED_TRACE(testing::Message() << nblocks << " blocks from " << start);
            uint32_t seed = static_cast<uint32_t>(nblocks * 31 + start);
            const bytes key = pattern(32, seed), tail = pattern(8, seed + 1);
            const size_t len = 64 * nblocks;
            const bytes in = pattern(len + GUARD, seed + 2);

            bytes want(len + GUARD, 0xA5), got(len + GUARD, 0xA5);
            chacha20blocks(want.data(), in.data(), nblocks, key.data(), tail.data(), start);
            f(got.data(), in.data(), nblocks, key.data(), tail.data(), start);
            ASSERT_EQ(tohex(got), tohex(want));

            // In place: the bytes after the blocks stay as they were.
            bytes inplace = in;
            f(inplace.data(), inplace.data(), nblocks, key.data(), tail.data(), start);
            ASSERT_EQ(tohex(inplace.data(), len), tohex(want.data(), len));
            ASSERT_EQ(tohex(inplace.data() + len, GUARD), tohex(in.data() + len, GUARD));

            bytes ks(len + GUARD, 0xA5), ksref(len + GUARD, 0xA5);
            chacha20blocks(ksref.data(), nullptr, nblocks, key.data(), tail.data(), start);
            f(ks.data(), nullptr, nblocks, key.data(), tail.data(), start);
            ASSERT_EQ(tohex(ks), tohex(ksref));
        }
    }
}

TEST(ChaCha20Variants, MatchPortable)
{
    crosscheckall<chacha20blocksfn>({{"avx2", chacha20blocks_avx2()},
                                     {"avx512", chacha20blocks_avx512()},
                                     {"avx512 emulated", chacha20blocks_avx512_emulated()},
                                     {"neon", chacha20blocks_neon()}});
}

/// Poly1305 ///

using poly44::MASK42;
using poly44::MASK44;

// r from the first key half, clamped as RFC 8439 2.5 requires.
void clamped(uint64_t r[3], const uint8_t key[16])
{
    uint64_t t0 = 0, t1 = 0;
    for (int i = 7; i >= 0; i--) {
        t0 = t0 << 8 | key[i];
        t1 = t1 << 8 | key[8 + i];
    }
    t0 &= 0x0ffffffc0fffffffull;
    t1 &= 0x0ffffffc0ffffffcull;
    r[0] = t0 & MASK44;
    r[1] = (t0 >> 44 | t1 << 20) & MASK44;
    r[2] = t1 >> 24;
}

// The accumulator reduced to its unique value below 2^130 - 5.
void canonical(uint64_t h[3])
{
    poly44::carry(h);
    // h < 2^130 now; h >= p exactly when its top limbs are full and
    // h0 >= 2^44 - 5, and then h - p = h0 + 5 - 2^44.
    if (h[2] == MASK42 && h[1] == MASK44 && h[0] + 5 > MASK44) {
        h[0] = h[0] + 5 - (MASK44 + 1);
        h[1] = h[2] = 0;
    }
}

// An accumulator to start from: zero (start 0), random (1) or at the
// bounds it may have on entry (2).
void startstate(uint64_t h[3], int start, uint32_t seed)
{
    h[0] = h[1] = h[2] = 0;
    if (start == 1) {
        bytes hb = pattern(24, seed);
        memcpy(h, hb.data(), 24);
        h[0] &= MASK44;
        h[1] &= (MASK44 << 1) | 1;
        h[2] &= MASK42;
    } else if (start == 2) {
        h[0] = MASK44;
        h[1] = (MASK44 << 1) | 1;
        h[2] = MASK42;
    }
}

// Block counts around the 4-, 8- and 16-block strides and a 64 KiB chunk;
// random and all-ones keys and messages (the largest limbs and r); an
// accumulator of zero, random and at the bounds it may have on entry.
void crosscheck(poly1305blocksfn f)
{
    const size_t counts[] = {0,  1,  3,  4,  5,  7,  8,  9,  15, 16,   17,
                             23, 24, 25, 31, 32, 33, 63, 64, 65, 4096, 4097};
    for (size_t nblocks : counts) {
        for (int ones = 0; ones < 2; ones++) {
            for (int start = 0; start < 3; start++) {
                SCOPED_TRACE(testing::Message()
                             << nblocks << " blocks, ones " << ones << ", start " << start);
                uint32_t seed = static_cast<uint32_t>(nblocks * 7 + ones * 3 + start);
                bytes key = ones ? bytes(16, 0xff) : pattern(16, seed);
                bytes msg = ones ? bytes(16 * nblocks, 0xff) : pattern(16 * nblocks, seed + 1);
                uint64_t r[3];
                clamped(r, key.data());
                uint64_t h[3];
                startstate(h, start, seed + 2);
                uint64_t want[3] = {h[0], h[1], h[2]}, got[3] = {h[0], h[1], h[2]};
                poly1305blocks(want, r, msg.data(), nblocks);
                f(got, r, msg.data(), nblocks);
                EXPECT_LE(got[0], MASK44);
                EXPECT_LE(got[1], (MASK44 << 1) | 1);
                EXPECT_LE(got[2], MASK42);
                canonical(want);
                canonical(got);
                ASSERT_EQ(got[0], want[0]);
                ASSERT_EQ(got[1], want[1]);
                ASSERT_EQ(got[2], want[2]);
            }
        }
    }
}

TEST(Poly1305Variants, MatchPortable)
{
    crosscheckall<poly1305blocksfn>({{"avx2", poly1305blocks_avx2()},
                                     {"ifma", poly1305blocks_ifma()},
                                     {"ifma emulated", poly1305blocks_ifma_emulated()},
                                     {"neon", poly1305blocks_neon()}});
}

/// ChaCha20-Poly1305 in one pass ///

// The one-pass kernel against the two portable passes: pieces around the
// kernel's prologue and epilogue and a 64 KiB chunk, sealing and opening,
// in place and not, all-ones messages and keys (the largest limbs and r),
// and an accumulator of zero, random and at its entry bounds.
TEST(ChaChaPolyVariants, MatchPortable)
{
    chachapolyfn f = chachapoly_avx2();
    if (!f)
        GTEST_SKIP() << "no AVX2 and BMI2 on this CPU";
    for (size_t pieces : {1, 2, 3, 128}) {
        for (int open = 0; open < 2; open++) {
            for (int ones = 0; ones < 2; ones++) {
                for (int start = 0; start < 3; start++) {
                    SCOPED_TRACE(testing::Message() << pieces << " pieces, open " << open
                                                    << ", ones " << ones << ", start " << start);
                    uint32_t seed =
                        static_cast<uint32_t>(pieces * 13 + open * 5 + ones * 3 + start);
                    const size_t len = 512 * pieces;
                    bytes key = ones ? bytes(32, 0xff) : pattern(32, seed);
                    bytes tail = pattern(8, seed + 1);
                    bytes polykey = ones ? bytes(16, 0xff) : pattern(16, seed + 2);
                    bytes in = ones ? bytes(len + GUARD, 0xff) : pattern(len + GUARD, seed + 3);
                    uint64_t r[3], h[3];
                    clamped(r, polykey.data());
                    startstate(h, start, seed + 4);
                    const uint64_t counter = 0xfffffffcull;
                    bytes want(len + GUARD, 0xA5);
                    uint64_t wanth[3] = {h[0], h[1], h[2]};
                    chacha20blocks(want.data(), in.data(), 8 * pieces, key.data(), tail.data(),
                                   counter);
                    poly1305blocks(wanth, r, open ? in.data() : want.data(), 32 * pieces);
                    canonical(wanth);
                    for (int inplace = 0; inplace < 2; inplace++) {
                        bytes got = inplace ? in : bytes(len + GUARD, 0xA5);
                        uint64_t goth[3] = {h[0], h[1], h[2]};
                        f(got.data(), inplace ? got.data() : in.data(), pieces, key.data(),
                          tail.data(), counter, goth, r, open);
                        EXPECT_LE(goth[0], MASK44);
                        EXPECT_LE(goth[1], (MASK44 << 1) | 1);
                        EXPECT_LE(goth[2], MASK42);
                        canonical(goth);
                        ASSERT_EQ(tohex(got.data(), len), tohex(want.data(), len));
                        ASSERT_EQ(tohex(got.data() + len, GUARD),
                                  tohex(inplace ? in.data() + len : want.data() + len, GUARD));
                        ASSERT_EQ(goth[0], wanth[0]);
                        ASSERT_EQ(goth[1], wanth[1]);
                        ASSERT_EQ(goth[2], wanth[2]);
                    }
                }
            }
        }
    }
}

/// X25519 ///

// Random scalars and points, and points at the edges of the field
// arithmetic: 0, 1, p - 1, p, p + 1, 2^255 - 1, values with bit 255 set
// (ignored) and limbs all ones; the result and the output bytes agree.
TEST(X25519Variants, MatchPortable)
{
    x25519fn f = x25519scalarmult_mulx();
    if (!f)
        GTEST_SKIP() << "no BMI2 and ADX on this CPU";
    std::vector<bytes> points;
    const char *const edges[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "0900000000000000000000000000000000000000000000000000000000000080",
        "ffffffffffffffff00000000000000000000000000000000ffffffffffffffff",
    };
    for (const char *e : edges)
        points.push_back(unhex(e));
    for (uint32_t i = 0; i < 300; i++)
        points.push_back(pattern(32, 1000 + i));
    uint32_t seed = 1;
    for (const bytes &u : points) {
        for (int k = 0; k < 2; k++, seed++) {
            const bytes scalar = k ? bytes(32, 0xff) : pattern(32, seed);
            SCOPED_TRACE(testing::Message() << "point " << tohex(u) << " scalar " << tohex(scalar));
            uint8_t want[33], got[33];
            want[32] = got[32] = 0xA5;
            int rw = x25519scalarmult(want, scalar.data(), u.data());
            int rg = f(got, scalar.data(), u.data());
            ASSERT_EQ(tohex(got, 33), tohex(want, 33));
            ASSERT_EQ(rg != 0, rw != 0);
        }
    }
}

/// Keccak ///

// Four random states, and states of all ones, permuted once and a few
// times over, against the portable permutation.
TEST(KeccakVariants, MatchPortable)
{
    keccakx4fn f = keccakf1600x4_avx2();
    if (!f)
        GTEST_SKIP() << "no AVX2 on this CPU";
    for (int kind = 0; kind < 3; kind++) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        uint64_t want[100], got[100];
        bytes init = kind == 1 ? bytes(800, 0xff) : pattern(800, 80 + kind);
        memcpy(want, init.data(), sizeof want);
        memcpy(got, init.data(), sizeof got);
        for (int rounds = 0; rounds < (kind == 2 ? 5 : 1); rounds++) {
            keccakf1600x4(want);
            f(got);
        }
        ASSERT_EQ(tohex(reinterpret_cast<uint8_t *>(got), sizeof got),
                  tohex(reinterpret_cast<uint8_t *>(want), sizeof want));
    }
}

/// ML-KEM transforms ///

// Random polynomials with coefficients below q in absolute value, and the
// extremes -(q - 1) and q - 1, through the NTT and its inverse; every
// coefficient agrees with the portable code's.
TEST(MlKemVariants, MatchPortable)
{
    const std::pair<mlkempolyfn, mlkempolyfn> pairs[] = {{mlkemntt, mlkemntt_avx2()},
                                                         {mlkeminvntt, mlkeminvntt_avx2()}};
    for (const auto &p : pairs) {
        if (!p.second)
            GTEST_SKIP() << "no AVX2 on this CPU";
        for (int n = 0; n < 300; n++) {
            SCOPED_TRACE(testing::Message() << "polynomial " << n);
            int16_t want[256], got[256];
            bytes r = pattern(512, 900 + n);
            for (int i = 0; i < 256; i++) {
                int v = (r[2 * i] | r[2 * i + 1] << 8) % 6657 - 3328;  // (-q, q)
                if (n == 1)
                    v = 3328;
                if (n == 2)
                    v = -3328;
                if (n == 3)
                    v = i % 2 ? 3328 : -3328;
                want[i] = got[i] = (int16_t)v;
            }
            p.first(want);
            p.second(got);
            ASSERT_EQ(memcmp(got, want, sizeof want), 0);
        }
    }
}

/// AEAD ///

// The AVX-512 set built against scalar intrinsics.
const cryptovariant emulated = {"emulated", chacha20blocks_avx512_emulated(),
                                poly1305blocks_ifma_emulated(), x25519scalarmult,
                                keccakf1600x4,
                                mlkemntt, mlkeminvntt, nullptr};

class AeadVariant : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        v = strcmp(GetParam(), "emulated") == 0 ? &emulated : cryptovariant_named(GetParam());
        if (!v)
            GTEST_SKIP() << GetParam() << " is not available on this CPU";
    }
    const cryptovariant *v = nullptr;
};

// Seal and open against the portable set: partial blocks, the vector
// strides, sub-chunk and chunk sizes, every padding case of the MAC input;
// separate buffers with a guard after the output, and in place.
TEST_P(AeadVariant, MatchesPortable)
{
    const cryptovariant *ref = cryptovariant_named("portable");
    const size_t lengths[] = {0,    1,    15,   16,    17,    63,    64,    65,
                              127,  128,  129,  255,   256,   257,   511,   512,
                              513,  1023,  1024,
                              1025, 4095, 4096, 16385, 65535, 65536, 65537};
    for (size_t len : lengths) {
        for (size_t adlen : {0, 13, 16, 17}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " ad " << adlen);
            uint32_t seed = static_cast<uint32_t>(len * 5 + adlen);
            const bytes key = pattern(32, seed), nonce = pattern(12, seed + 1);
            const bytes ad = pattern(adlen, seed + 2), pt = pattern(len, seed + 3);

            chacha20poly1305ctx refctx, ctx;
            chacha20poly1305init(&refctx, key.data(), nonce.data());
            bytes want(len + 16 + GUARD, 0xA5), got(len + 16 + GUARD, 0xA5);
            chacha20poly1305write_with(ref, &refctx, want.data(), ad.data(), adlen, pt.data(),
                                       len);
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            chacha20poly1305write_with(v, &ctx, got.data(), ad.data(), adlen, pt.data(), len);
            ASSERT_EQ(tohex(got), tohex(want));
            ASSERT_EQ(memcmp(&ctx, &refctx, sizeof ctx), 0) << "ratcheted key differs";

            bytes buf = pt;
            buf.resize(len + 16 + GUARD, 0x5A);
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            chacha20poly1305write_with(v, &ctx, buf.data(), ad.data(), adlen, buf.data(), len);
            ASSERT_EQ(tohex(buf.data(), len + 16), tohex(want.data(), len + 16));
            ASSERT_EQ(tohex(buf.data() + len + 16, GUARD), tohex(bytes(GUARD, 0x5A)));

            bytes out(len + GUARD, 0xA5);
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read_with(v, &ctx, out.data(), ad.data(), adlen,
                                                want.data(), len + 16),
                      0);
            ASSERT_EQ(tohex(out.data(), len), tohex(pt));
            ASSERT_EQ(tohex(out.data() + len, GUARD), tohex(bytes(GUARD, 0xA5)));
            ASSERT_EQ(memcmp(&ctx, &refctx, sizeof ctx), 0) << "ratcheted key differs";

            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read_with(v, &ctx, buf.data(), ad.data(), adlen,
                                                buf.data(), len + 16),
                      0);
            ASSERT_EQ(tohex(buf.data(), len), tohex(pt));

            // A damaged last ciphertext byte or tag: refused, no plaintext
            // left. What a one-pass kernel opened (its whole pieces) holds
            // the ciphertext again; nothing else was written; in place the
            // input is as it was, for another try.
            bytes bad(want.begin(), want.begin() + len + 16);
            bad[len > 0 ? len - 1 : 15] ^= 0x40;
            size_t pieces = v->chachapoly != nullptr ? len / 512 * 512 : 0;
            bytes untouched(len + GUARD, 0xA5), expect = untouched;
            std::copy(bad.begin(), bad.begin() + pieces, expect.begin());
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read_with(v, &ctx, untouched.data(), ad.data(), adlen,
                                                bad.data(), bad.size()),
                      -1);
            ASSERT_EQ(untouched, expect);
            bytes inplace = bad;
            chacha20poly1305init(&ctx, key.data(), nonce.data());
            ASSERT_EQ(chacha20poly1305read_with(v, &ctx, inplace.data(), ad.data(), adlen,
                                                inplace.data(), inplace.size()),
                      -1);
            ASSERT_EQ(inplace, bad);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, AeadVariant,
                         testing::Values("portable", "avx2", "avx512", "emulated", "neon"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

/// Choice at load ///

// TARNWELL_SIMD names the set when the CPU has it; otherwise the fastest
// there is. (ctest runs this suite once more with TARNWELL_SIMD=portable.)
TEST(Variants, ChosenAtLoad)
{
    const char *want = getenv("TARNWELL_SIMD");
    const cryptovariant *forced = want ? cryptovariant_named(want) : nullptr;
    const cryptovariant *fastest = cryptovariant_named("avx512");
    if (!fastest)
        fastest = cryptovariant_named("avx2");
    if (!fastest)
        fastest = cryptovariant_named("neon");
    if (!fastest)
        fastest = cryptovariant_named("portable");
    EXPECT_EQ(cryptovariant_active(), forced ? forced : fastest);
    EXPECT_EQ(cryptovariant_named("sse9"), nullptr);
    ASSERT_NE(cryptovariant_named("portable"), nullptr);
}

/// What stays on the stack ///

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TW_ASAN 1
#endif
#endif

// Counts the 8-byte words of the 16 KiB of stack below this function's
// frame that are in needles: what the functions called just before, at the
// same depth, left behind. The area is copied out first, by a loop that
// calls nothing, so that the look-ups cannot overwrite it.
__attribute__((noinline)) size_t stackhits(const std::unordered_set<uint64_t> &needles)
{
    static uint64_t copy[2048];
    const uint8_t *top = static_cast<const uint8_t *>(__builtin_frame_address(0));
    const volatile uint64_t *p = reinterpret_cast<const volatile uint64_t *>(
        (reinterpret_cast<uintptr_t>(top) - sizeof copy) & ~static_cast<uintptr_t>(7));
    for (size_t i = 0; i < 2048; i++)
        copy[i] = p[i];
    size_t hits = 0;
    for (uint64_t w : copy)
        hits += needles.count(w);
    return hits;
}

// The key, the Poly1305 key and the keystream as the kernels hold them in
// 8-byte pieces: key words broadcast to every lane, keystream words in
// block order and word by word across neighbouring blocks.
std::unordered_set<uint64_t> secrets(const bytes &key, const bytes &nonce, size_t len)
{
    std::unordered_set<uint64_t> s;
    auto word = [](const uint8_t *p) {
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
               (uint32_t)p[3] << 24;
    };
    for (int i = 0; i < 8; i++) {
        uint64_t k = word(key.data() + 4 * i);
        s.insert(k | k << 32);
    }
    const cryptovariant *ref = cryptovariant_named("portable");
    uint64_t counter = (uint64_t)word(nonce.data()) << 32;
    bytes ks(64 + len);
    chacha20xor_with(ref, ks.data(), nullptr, ks.size(), key.data(), nonce.data() + 4, counter);
    for (size_t b = 0; b < ks.size() / 64; b++) {
        for (size_t w = 0; w < 16; w++) {
            const uint8_t *p = ks.data() + 64 * b + 4 * w;
            if (w % 2 == 0)
                s.insert(word(p) | (uint64_t)word(p + 4) << 32);
            if (b + 1 < ks.size() / 64)
                s.insert(word(p) | (uint64_t)word(p + 64) << 32);
        }
    }
    uint64_t r[3];
    clamped(r, ks.data());
    s.insert(r, r + 3);
    s.erase(0);
    return s;
}

TEST_P(AeadVariant, LeavesNoSecretOnTheStack)
{
#ifdef TW_ASAN
    GTEST_SKIP() << "sanitizer frames differ from the shipped ones";
#endif
    const size_t len = 65536;
    const bytes key = pattern(32, 91), nonce = pattern(12, 92);
    const std::unordered_set<uint64_t> needles = secrets(key, nonce, len);
    bytes buf = pattern(len + 16, 93);
    chacha20poly1305ctx ctx;

    chacha20poly1305init(&ctx, key.data(), nonce.data());
    chacha20poly1305write_with(v, &ctx, buf.data(), nullptr, 0, buf.data(), len);
    EXPECT_EQ(stackhits(needles), 0u) << "after sealing";

    chacha20poly1305init(&ctx, key.data(), nonce.data());
    ASSERT_EQ(chacha20poly1305read_with(v, &ctx, buf.data(), nullptr, 0, buf.data(), len + 16),
              0);
    EXPECT_EQ(stackhits(needles), 0u) << "after opening";
}

}  // namespace
