// The random-access payload reader: every byte at every offset as the
// one-pass decryptor gives it, one chunk read per repositioning, the size
// proven by the last chunk, and the same refusals, released bytes and
// messages as the sequential readers on damaged payloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "format_testutil.h"
#include "runtime_testutil.h"

using namespace ftest;

namespace {

// A seeker over a file holding some header bytes, then the sealed payload.
struct seekfile {
    tempdir dir;
    int fd = -1;
    plseeker *ps = new plseeker;
    static const size_t HEAD = 37;
    seekfile(const bytes &sealed, const bytes &key)
    {
        std::string path = dir.path + "/f.age";
        writefile(path, std::string(HEAD, 'h') + tostr(sealed));
        fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(psinit(ps, fd, HEAD, HEAD + sealed.size(), key.data()), nullptr);
    }
    ~seekfile()
    {
        psfree(ps);
        delete ps;
        close(fd);
    }
    // n bytes at pos as psread delivers them, or the message.
    std::string at(uint64_t pos, size_t n)
    {
        psseek(ps, pos);
        bytes buf(n + 1, 0xee);
        int64_t r = psread(ps, buf.data(), n);
        if (r < 0)
            return "error: " + std::string(eget());
        EXPECT_EQ(buf[n], 0xee) << "guard byte";
        return tostr(bytes(buf.begin(), buf.begin() + r));
    }
};

// Everything from the current position through psview: the bytes, and
// the message of the failure that ended it.
outcome viewrest(plseeker *ps)
{
    outcome o;
    const uint8_t *p;
    int64_t r;
    while ((r = psview(ps, &p)) > 0)
        o.out.insert(o.out.end(), p, p + r);
    if (r < 0)
        o.err = eget();
    return o;
}

const size_t SIZES[] = {0, 1, 65535, 65536, 65537, 131072, 131073, 3 * 65536 + 7};

TEST(PayloadSeeker, EveryOffsetAcrossChunkBoundaries)
{
    bytes key = key32();
    for (size_t n : SIZES) {
        bytes plain = pattern(n, (uint32_t)n + 5);
        seekfile f(seal(plain, key).out, key);
        outcome whole = viewrest(f.ps);
        ASSERT_EQ(whole.err, "") << n;
        EXPECT_TRUE(whole.out == plain) << n;
        EXPECT_EQ(pssize(f.ps), (int64_t)n);
        std::string text = tostr(plain);
        // Around each chunk boundary, at the start and the end, and past it.
        std::vector<uint64_t> places = {0, 1, n / 2, n ? n - 1 : 0, n, n + 1, n + 65536};
        for (uint64_t b = 65536; b <= n; b += 65536)
            for (uint64_t d : {b - 1, b, b + 1})
                places.push_back(d);
        for (uint64_t pos : places)
            for (size_t len : {size_t(1), size_t(2), size_t(65536), size_t(200000)}) {
                std::string want = pos < n ? text.substr(pos, len) : "";
                EXPECT_EQ(f.at(pos, len), want) << n << " at " << pos << " len " << len;
            }
    }
}

// Repositioning reads and opens one chunk, and only when a byte is read;
// the size costs the last chunk once.
TEST(PayloadSeeker, PositioningCostsOneChunk)
{
    bytes key = key32();
    bytes plain = pattern(10 * 65536 + 100, 2);
    seekfile f(seal(plain, key).out, key);
    fault_arm(FAULT_IO, 0, 0);
    psseek(f.ps, 7 * 65536 + 5);
    EXPECT_EQ(fault_calls(FAULT_IO), 0);
    EXPECT_EQ(f.at(7 * 65536 + 5, 10), tostr(plain).substr(7 * 65536 + 5, 10));
    EXPECT_EQ(fault_calls(FAULT_IO), 1);
    EXPECT_EQ(f.at(7 * 65536 + 100, 10), tostr(plain).substr(7 * 65536 + 100, 10));
    EXPECT_EQ(fault_calls(FAULT_IO), 1) << "the chunk held serves a second read";
    EXPECT_EQ(pssize(f.ps), (int64_t)plain.size());
    EXPECT_EQ(pssize(f.ps), (int64_t)plain.size());
    EXPECT_EQ(fault_calls(FAULT_IO), 2);
    EXPECT_EQ(f.at(3, 3), tostr(plain).substr(3, 3));
    EXPECT_EQ(fault_calls(FAULT_IO), 3);
    // A failed read is reported and does not spend the reader.
    fault_arm(FAULT_IO, 1, EIO);
    EXPECT_EQ(f.at(65536 * 2, 4), std::string("error: failed to read the payload: ") + strerror(EIO));
    EXPECT_EQ(f.at(65536 * 2, 4), tostr(plain).substr(65536 * 2, 4));
}

// Damaged payloads read front to back release exactly what the one-pass
// decryptor releases and end with its message; the size is refused
// whenever the end is not proven.
TEST(PayloadSeeker, DamageMatchesTheSequentialReaders)
{
    bytes key = key32();
    bytes a = pattern(65536, 4), b = pattern(10, 5);
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes r;
        for (const bytes &p : parts)
            append(r, p);
        return r;
    };
    bytes c0 = sealchunk(key.data(), 0, 0, a), c0last = sealchunk(key.data(), 0, 1, a);
    bytes c1 = sealchunk(key.data(), 1, 1, b);
    bytes cut = cat({c0, c1});
    cut.pop_back();
    // With the size pssize gives: -1 where the last chunk does not open as
    // the last. A chunk before it that opened as the last can only come
    // from the key's holder; reading refuses it when it gets there.
    const struct {
        bytes sealed;
        int64_t size;
    } cases[] = {
        {{}, -1},
        {bytes(15, 0), -1},
        {c0, -1},                                            // last chunk removed
        {cat({c0, sealchunk(key.data(), 1, 0, a)}), -1},     // two full chunks, no final one
        {cat({c0last, c1}), 65546},                          // final flag on a full first chunk
        {cat({c0last, {7}}), -1},                            // a byte after a full final chunk
        {cat({c0last, sealchunk(key.data(), 1, 1, a)}), 131072},  // full final chunk twice
        {cut, -1},                                           // last byte cut
        {cat({c0, c1, {7}}), -1},                            // one byte appended
        {cat({c0, sealchunk(key.data(), 1, 1, {})}), -1},    // empty final chunk after a full one
        {cat({c0, sealchunk(key.data(), 2, 1, b)}), -1},     // counter skipped
        {sealchunk(key32().data(), 0, 1, b), -1},            // wrong key
        {sealchunk(key.data(), 0, 1, {}), 0},                // the empty payload
        {cat({c0, c1}), 65546},
    };
    for (const auto &c : cases) {
        outcome want = open(c.sealed, key);
        seekfile f(c.sealed, key);
        outcome got = viewrest(f.ps);
        EXPECT_EQ(got.err, want.err) << c.sealed.size();
        EXPECT_TRUE(got.out == want.out) << c.sealed.size();
        // A failure stays: the same message at the same place again.
        if (!want.err.empty()) {
            EXPECT_EQ(viewrest(f.ps).err, want.err);
        }
        EXPECT_EQ(pssize(f.ps), c.size) << c.sealed.size();
    }
}

}  // namespace
