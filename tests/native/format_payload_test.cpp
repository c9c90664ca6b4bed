// The payload stream: chunk layout and nonces checked chunk by chunk with
// the AEAD itself, the one-pass decryptor's refusals, and the incremental
// reader against the one-pass decryptor.
#include <gtest/gtest.h>

#include <cerrno>

#include "format_testutil.h"

using namespace ftest;

namespace {

const size_t SIZES[] = {0, 1, 65535, 65536, 65537, 131072, 131073, 3 * 65536 + 7};

TEST(Payload, ChunkLayoutAndNonces)
{
    bytes key = key32();
    for (size_t n : SIZES) {
        bytes plain = pattern(n, (uint32_t)n);
        outcome r = seal(plain, key);
        ASSERT_EQ(r.err, "");
        // A multiple of 64 KiB ends with a full final chunk, never an extra
        // empty one; only the empty plaintext has an empty chunk.
        size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
        ASSERT_EQ(r.out.size(), n + 16 * chunks) << n;
        // Each chunk opens under counter i with the flag on the last only.
        for (size_t i = 0; i < chunks; i++) {
            size_t off = i * 65552, len = std::min<size_t>(65552, r.out.size() - off);
            bytes expect = sealchunk(key.data(), i, i + 1 == chunks,
                                     bytes(plain.begin() + i * 65536,
                                           plain.begin() + i * 65536 + (len - 16)));
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r.out.begin() + off))
                << n << " chunk " << i;
        }
        outcome d = open(r.out, key);
        ASSERT_EQ(d.err, "");
        EXPECT_TRUE(d.out == plain) << n;
    }
}

outcome readwhole(const bytes &sealed, const bytes &key);
outcome viewwhole(const bytes &sealed, const bytes &key);

TEST(Payload, DecryptorRefusals)
{
    bytes key = key32();
    bytes plain = pattern(65536 + 10);
    bytes a = bytes(plain.begin(), plain.begin() + 65536), b(plain.begin() + 65536, plain.end());
    bytes c0 = sealchunk(key.data(), 0, 0, a), c1 = sealchunk(key.data(), 1, 1, b);
    bytes c0last = sealchunk(key.data(), 0, 1, a);
    const std::string auth = "failed to decrypt and authenticate payload";
    const std::string trailing = "format error: data after the final chunk";
    const std::string nofinal = "format error: payload ends without a final chunk";
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes r;
        for (const bytes &p : parts)
            append(r, p);
        return r;
    };
    struct row {
        const char *what;
        bytes in;
        std::string msg;
        size_t released;
    } rows[] = {
        {"no chunk at all", {}, auth, 0},
        {"shorter than a tag", bytes(15, 0), auth, 0},
        // A full chunk whose flag disagrees with its position opens under
        // the other flag: its plaintext is released, then refused is what
        // follows it or what is missing.
        {"last chunk removed", c0, nofinal, 65536},
        {"two full chunks, no final one", cat({c0, sealchunk(key.data(), 1, 0, a)}), nofinal,
         131072},
        {"final flag on a full first chunk", cat({c0last, c1}), trailing, 65536},
        {"a byte after a full final chunk", cat({c0last, {7}}), trailing, 65536},
        {"full final chunk twice", cat({c0last, sealchunk(key.data(), 1, 1, a)}), trailing, 65536},
        {"full chunk of another key", sealchunk(key32().data(), 0, 0, a), auth, 0},
        {"short final flag chunk, then more", cat({sealchunk(key.data(), 0, 1, b), c1}), auth, 0},
        {"last byte cut", [&] { bytes t = cat({c0, c1}); t.pop_back(); return t; }(), auth, 65536},
        {"one byte appended", cat({c0, c1, {7}}), auth, 65536},
        {"empty final chunk after a full one", cat({c0, sealchunk(key.data(), 1, 1, {})}),
         "format error: final chunk is empty", 65536},
        {"empty final chunk after two", cat({c0, sealchunk(key.data(), 1, 0, a),
                                              sealchunk(key.data(), 2, 1, {})}),
         "format error: final chunk is empty", 131072},
        {"empty chunk without the flag", sealchunk(key.data(), 0, 0, {}), auth, 0},
        {"counter skipped", cat({c0, sealchunk(key.data(), 2, 1, b)}), auth, 65536},
        {"wrong key", sealchunk(key32().data(), 0, 1, b), auth, 0},
    };
    for (const row &w : rows) {
        outcome d = open(w.in, key);
        EXPECT_EQ(d.err, w.msg) << w.what;
        EXPECT_EQ(d.out.size(), w.released) << w.what;
        // The incremental reader releases the same bytes, then fails alike.
        outcome r = readwhole(w.in, key);
        EXPECT_EQ(r.err, w.msg) << w.what << " (reader)";
        EXPECT_TRUE(r.out == d.out) << w.what << " (reader)";
        outcome v = viewwhole(w.in, key);
        EXPECT_EQ(v.err, w.msg) << w.what << " (view)";
        EXPECT_TRUE(v.out == d.out) << w.what << " (view)";
    }
    // The empty payload itself is one empty final chunk and opens to nothing.
    outcome d = open(sealchunk(key.data(), 0, 1, {}), key);
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(d.out.empty());
}

// The plaintext size that an in-memory decryption allocates up front, from
// the file alone: exactly what a decryption writes, or -1 for files that
// cannot decrypt to anything.
TEST(Payload, PlainSizeFromTheFileWithoutAKey)
{
    keypair k = newkey();
    auto size = [](const bytes &file) {
        int32_t fd = memopen_read(file.data(), file.size());
        ibinit(&inbuf(), fd);
        inbuf().capture = 0;
        int64_t n = plainsize(&inbuf());
        ibfree(&inbuf());
        memclose(fd);
        return n;
    };
    for (size_t n : SIZES) {
        for (int armor : {0, 1}) {
            bytes file = encrypt(pattern(n), pubs({k}), armor).out;
            EXPECT_EQ(size(file), (int64_t)n) << n << (armor ? " armored" : "");
        }
    }
    handfile f;
    f.header += f.x25519(k.pub);
    bytes head = f.head(), whole = f.file(pattern(65536 + 10));
    bytes bad = whole;
    bad[0] = 'b';
    bytes shortlast = head;
    append(shortlast, sealchunk(f.plkey, 0, 0, pattern(65536)));
    append(shortlast, bytes(15, 1));
    bytes emptylast = head;
    append(emptylast, sealchunk(f.plkey, 0, 0, pattern(65536)));
    append(emptylast, sealchunk(f.plkey, 1, 1, {}));
    EXPECT_EQ(size(whole), 65546);
    for (const bytes &b : {bad, head, shortlast, emptylast})
        EXPECT_EQ(size(b), -1);
}

TEST(Payload, ReadAndWriteFailuresGiveTheErrorText)
{
    bytes key = key32();
    // A full chunk is written past the output buffer, to the growing stream.
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    outcome r = seal(pattern(70000), key);
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(r.err, strerror(ENOMEM));
    bytes sealed = seal(pattern(70000), key).out;
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    r = open(sealed, key);
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(r.err, strerror(ENOMEM));
}

/// Incremental reader ///

// One plreader over a memory stream holding a sealed payload.
struct reader {
    bytes data;
    int32_t fd;
    plreader *pl;
    reader(const bytes &sealed, const bytes &key) : data(sealed)
    {
        eclear();
        fd = memopen_read(data.data(), data.size());
        ibinit(&inbuf(), fd);
        inbuf().capture = 0;
        inbuf().armor = ARMOR_PLAIN;  // the payload alone, as after a header
        pl = new plreader;
        plinit(pl, &inbuf(), key.data());
    }
    ~reader()
    {
        plfree(pl);
        delete pl;
        ibfree(&inbuf());
        memclose(fd);
    }
};

// The whole payload through the incremental reader, one plpeek and one
// plread per byte: what it delivered, and the message of its failure.
outcome readwhole(const bytes &sealed, const bytes &key)
{
    reader rd(sealed, key);
    outcome o;
    for (;;) {
        uint8_t c, d;
        int64_t r = plpeek(rd.pl, &c);
        if (r < 0)
            o.err = eget();
        if (r <= 0)
            break;
        if (plread(rd.pl, &d, 1) != 1 || d != c) {
            o.err = "plread differs from plpeek";
            break;
        }
        o.out.push_back(d);
    }
    return o;
}

// The whole payload through plview: what it delivered in place, and the
// message of its failure.
outcome viewwhole(const bytes &sealed, const bytes &key)
{
    reader rd(sealed, key);
    outcome o;
    const uint8_t *p;
    int64_t r;
    while ((r = plview(rd.pl, &p)) > 0) {
        EXPECT_LE(r, 65536);
        o.out.insert(o.out.end(), p, p + r);
    }
    if (r < 0)
        o.err = eget();
    else
        EXPECT_EQ(plview(rd.pl, &p), 0) << "the end stays the end";
    return o;
}

TEST(PayloadReader, StraddlingRequestsGiveTheSameBytes)
{
    bytes key = key32();
    const size_t steps[][3] = {{1, 1, 1},         {7, 65529, 13},      {65535, 2, 65536},
                               {65536, 65536, 1}, {65537, 100, 65000}, {200000, 1, 1}};
    for (size_t n : SIZES) {
        bytes plain = pattern(n, 3);
        bytes sealed = seal(plain, key).out;
        ASSERT_EQ(open(sealed, key).out, plain);
        for (const auto &step : steps) {
            reader rd(sealed, key);
            bytes got;
            int64_t r = 1;
            for (size_t i = 0; r > 0; i++) {
                size_t want = step[i % 3];
                bytes buf(want + 1, 0xee);
                size_t before = std::min(want, plain.size() - got.size());
                r = plread(rd.pl, buf.data(), want);
                ASSERT_GE(r, 0) << eget();
                // 0 means the payload ended first; the rest was copied.
                ASSERT_EQ(r == 0, before < want) << n;
                got.insert(got.end(), buf.begin(), buf.begin() + before);
                EXPECT_EQ(buf[want], 0xee) << "guard byte";
            }
            EXPECT_TRUE(got == plain) << n << " step " << step[0];
            uint8_t c;
            EXPECT_EQ(plpeek(rd.pl, &c), 0);
            EXPECT_EQ(plread(rd.pl, &c, 1), 0);
        }
    }
}

TEST(PayloadReader, PeekDeliversTheNextByteWithoutConsumingIt)
{
    bytes key = key32();
    bytes plain = pattern(65536 + 3, 9);
    reader rd(seal(plain, key).out, key);
    uint8_t c = 0, d = 0;
    size_t at = 0;
    // Peek at the first byte, before the chunk boundary, right at it (the
    // peek opens the second chunk) and at the end.
    for (size_t skip : {size_t(0), size_t(65532), size_t(0), size_t(1)}) {
        bytes buf(skip);
        if (skip) {
            ASSERT_EQ(plread(rd.pl, buf.data(), skip), (int64_t)skip);
        }
        at += skip;
        if (at == plain.size()) {
            EXPECT_EQ(plpeek(rd.pl, &c), 0);
            break;
        }
        ASSERT_EQ(plpeek(rd.pl, &c), 1);
        ASSERT_EQ(plpeek(rd.pl, &d), 1);
        EXPECT_EQ(c, plain[at]);
        EXPECT_EQ(d, c);
        ASSERT_EQ(plread(rd.pl, &d, 1), 1);
        EXPECT_EQ(d, plain[at]);
        at++;
        ASSERT_EQ(plread(rd.pl, &d, 1), 1);
        EXPECT_EQ(d, plain[at]);
        at++;
    }
}

// An empty chunk: the end of an empty payload, but refused after others,
// by plpeek exactly as by plread.
TEST(PayloadReader, EmptyChunksMatchTheOnePassDecryptor)
{
    bytes key = key32();
    bytes empty = sealchunk(key.data(), 0, 1, {});
    bytes late = sealchunk(key.data(), 0, 0, pattern(65536));
    append(late, sealchunk(key.data(), 1, 1, {}));
    for (bool peek : {false, true}) {
        uint8_t c;
        {
            reader rd(empty, key);
            EXPECT_EQ(peek ? plpeek(rd.pl, &c) : plread(rd.pl, &c, 1), 0);
            EXPECT_EQ(plread(rd.pl, &c, 1), 0);
            EXPECT_EQ(plpeek(rd.pl, &c), 0);
        }
        {
            reader rd(late, key);
            bytes buf(65536);
            ASSERT_EQ(plread(rd.pl, buf.data(), 65536), 65536);
            EXPECT_EQ(buf, pattern(65536));
            eclear();
            EXPECT_EQ(peek ? plpeek(rd.pl, &c) : plread(rd.pl, &c, 1), -1);
            EXPECT_STREQ(eget(), "format error: final chunk is empty");
            // Spent: no later call reports a clean end.
            EXPECT_EQ(plread(rd.pl, &c, 1), -1);
            EXPECT_EQ(plpeek(rd.pl, &c), -1);
        }
    }
}

TEST(PayloadReader, StaysFailedAfterAnAuthenticationFailure)
{
    bytes key = key32();
    bytes sealed = seal(pattern(65536 * 2 + 5), key).out;
    sealed[65552 + 100] ^= 0x40;  // inside the second chunk
    for (bool peek : {false, true}) {
        reader rd(sealed, key);
        bytes buf(65536);
        ASSERT_EQ(plread(rd.pl, buf.data(), 65536), 65536);
        uint8_t c;
        EXPECT_EQ(peek ? plpeek(rd.pl, &c) : plread(rd.pl, &c, 1), -1);
        EXPECT_STREQ(eget(), "failed to decrypt and authenticate payload");
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(plread(rd.pl, buf.data(), 10), -1);
            EXPECT_EQ(plpeek(rd.pl, &c), -1);
        }
        // A zero-length request is not a read and still returns 0.
        EXPECT_EQ(plread(rd.pl, buf.data(), 0), 0);
    }
    // A payload with no chunk at all fails on the first call.
    reader rd(bytes{}, key);
    uint8_t c;
    EXPECT_EQ(plpeek(rd.pl, &c), -1);
    EXPECT_EQ(plread(rd.pl, &c, 1), -1);
}

TEST(PayloadReader, FreeZeroesTheRecord)
{
    bytes key = key32();
    reader rd(seal(pattern(100), key).out, key);
    uint8_t c;
    ASSERT_EQ(plpeek(rd.pl, &c), 1);
    plfree(rd.pl);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(rd.pl);
    EXPECT_TRUE(std::all_of(p, p + sizeof(plreader), [](uint8_t b) { return b == 0; }));
}

/// Incremental writer ///

// Plaintext pushed into a plwriter in pieces of the given sizes, in turn;
// the output and the message of the first failure.
outcome writepieces(const bytes &plain, const bytes &key, const std::vector<size_t> &pieces)
{
    return run(bytes(), true, 0, [&](ibuf *, obuf *out) -> const char * {
        plwriter *pw = new plwriter;
        plwinit(pw, out, key.data());
        const char *err = nullptr;
        for (size_t at = 0, i = 0; at < plain.size() && !err; i++) {
            size_t k = std::min(pieces[i % pieces.size()], plain.size() - at);
            if (plwrite(pw, plain.data() + at, k) != static_cast<int64_t>(k))
                err = eget();
            at += k;
        }
        if (!err)
            err = plwfinish(pw);
        plwfree(pw);
        delete pw;
        return err;
    });
}

TEST(PayloadWriter, SameBytesAsTheOnePassEngineInAnyPieces)
{
    bytes key = key32();
    const std::vector<size_t> pieces[] = {{1}, {7, 65529, 13}, {65536}, {65537, 3}, {1 << 20}};
    for (size_t n : SIZES) {
        bytes plain = pattern(n, 5);
        bytes sealed = seal(plain, key).out;
        for (const auto &p : pieces) {
            if (p[0] == 1 && n > 65537)
                continue;  // byte by byte is slow and adds nothing past a chunk
            outcome w = writepieces(plain, key, p);
            ASSERT_EQ(w.err, "");
            EXPECT_TRUE(w.out == sealed) << n << " in pieces of " << p[0];
        }
        // And back through the in-place reader.
        EXPECT_TRUE(viewwhole(sealed, key).out == plain) << n;
    }
}

TEST(PayloadWriter, AFailedWriteSpendsTheWriter)
{
    bytes key = key32();
    bytes plain = pattern(3 * 65536);
    outcome o = run(bytes(), true, 0, [&](ibuf *, obuf *out) -> const char * {
        plwriter *pw = new plwriter;
        plwinit(pw, out, key.data());
        // The first chunk is sealed once the second begins; its write grows
        // the output stream, which fails.
        fault_arm(FAULT_ALLOC, 1, ENOMEM);
        int64_t r = plwrite(pw, plain.data(), plain.size());
        fault_arm(FAULT_ALLOC, 0, 0);
        EXPECT_EQ(r, -1);
        std::string first = eget();
        EXPECT_EQ(plwrite(pw, plain.data(), 10), -1);
        EXPECT_NE(plwfinish(pw), nullptr);
        plwfree(pw);
        delete pw;
        eset(first.c_str());
        return ebuf;
    });
    EXPECT_EQ(o.err, strerror(ENOMEM));
}

}  // namespace
