// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 against Python's hashlib
// (tests/data/sha3/hashlib.txt, written by tests/data/sha3/gen.py:
//   python3 tests/data/sha3/gen.py > tests/data/sha3/hashlib.txt)
// over input lengths around each rate (72, 136, 168 bytes), the empty input
// and a multi-block one, with outputs that cross squeeze blocks; and the
// incremental interface against the one-shot results for every split.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/crypto.h"
#include "crypto_testutil.h"

namespace {

struct shavec {
    std::string fn;
    size_t inlen, outlen;
    bytes want;
};

std::vector<shavec> loadvectors()
{
    std::istringstream in(readtestdata("sha3/hashlib.txt"));
    std::vector<shavec> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        shavec t;
        std::string hex;
        f >> t.fn >> t.inlen >> t.outlen >> hex;
        t.want = unhex(hex);
        if (t.want.size() != t.outlen)
            throw std::runtime_error("bad line: " + line);
        v.push_back(t);
    }
    return v;
}

bytes counting(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)i;
    return b;
}

void initfor(keccakctx *c, const std::string &fn)
{
    if (fn == "sha3_256")
        sha3_256init(c);
    else if (fn == "sha3_512")
        sha3_512init(c);
    else if (fn == "shake128")
        shake128init(c);
    else if (fn == "shake256")
        shake256init(c);
    else
        throw std::runtime_error("unknown function " + fn);
}

// Absorbs msg in pieces of the given sizes (cycled), squeezes outlen bytes
// in pieces of outstep.
bytes pieces(const std::string &fn, const bytes &msg, std::vector<size_t> steps, size_t outlen,
             size_t outstep)
{
    keccakctx c;
    initfor(&c, fn);
    size_t pos = 0;
    for (size_t k = 0; pos < msg.size(); k++) {
        size_t n = std::min(steps[k % steps.size()], msg.size() - pos);
        keccakabsorb(&c, msg.data() + pos, n);
        pos += n;
    }
    keccakfinal(&c);
    bytes out(outlen + 1, 0xee);
    for (size_t o = 0; o < outlen; o += outstep)
        keccaksqueeze(&c, out.data() + o, std::min(outstep, outlen - o));
    EXPECT_EQ(out.back(), 0xee);  // nothing past the requested length
    out.pop_back();
    return out;
}

TEST(Sha3, HashlibVectors)
{
    for (const shavec &t : loadvectors()) {
        SCOPED_TRACE(t.fn + " " + std::to_string(t.inlen));
        bytes msg = counting(t.inlen);
        EXPECT_EQ(tohex(pieces(t.fn, msg, {t.inlen + 1}, t.outlen, t.outlen)), tohex(t.want));
        bytes out(t.outlen);
        if (t.fn == "sha3_256")
            sha3_256(out.data(), msg.data(), msg.size());
        else if (t.fn == "sha3_512")
            sha3_512(out.data(), msg.data(), msg.size());
        else if (t.fn == "shake256")
            shake256(out.data(), out.size(), msg.data(), msg.size());
        else
            continue;  // no one-shot SHAKE128
        EXPECT_EQ(tohex(out), tohex(t.want));
    }
}

TEST(Sha3, AnySplitOfInputAndOutputMatches)
{
    for (const shavec &t : loadvectors()) {
        SCOPED_TRACE(t.fn + " " + std::to_string(t.inlen));
        bytes msg = counting(t.inlen);
        // Every split of the input in two, squeezing in one go.
        for (size_t k = 0; k <= t.inlen; k += (t.inlen > 200 ? 7 : 1)) {
            keccakctx c;
            initfor(&c, t.fn);
            keccakabsorb(&c, msg.data(), k);
            keccakabsorb(&c, msg.data() + k, t.inlen - k);
            keccakfinal(&c);
            bytes out(t.outlen);
            keccaksqueeze(&c, out.data(), out.size());
            ASSERT_EQ(tohex(out), tohex(t.want)) << "split at " << k;
        }
        // Many small uneven pieces in, and out a byte or a few at a time.
        EXPECT_EQ(tohex(pieces(t.fn, msg, {1, 5, 0, 64, 3}, t.outlen, 1)), tohex(t.want));
        EXPECT_EQ(tohex(pieces(t.fn, msg, {13}, t.outlen, 11)), tohex(t.want));
        EXPECT_EQ(tohex(pieces(t.fn, msg, {200}, t.outlen, 136)), tohex(t.want));
    }
}

}  // namespace
