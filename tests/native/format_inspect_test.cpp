// Inspection without a key: the header view, where a damaged header fails,
// and the plaintext size a payload length gives.
#include <gtest/gtest.h>

#include <string>

#include "format_testutil.h"

using namespace ftest;

namespace {

struct inspected {
    std::string err;
    int syserr = 0;
    headerview h{};
    std::vector<stanzaview> views;
};

// Inspects file with room for room stanza views.
inspected inspect(const bytes &file, uint32_t room = 8)
{
    inspected r;
    r.views.resize(room ? room : 1);
    int32_t fd = memopen_read(file.data(), file.size());
    ibuf &in = inbuf();
    ibinit(&in, fd);
    const char *err = inspectheader(&in, &r.h, r.views.data(), room, &r.syserr);
    r.err = err ? err : "";
    ibfree(&in);
    memclose(fd);
    return r;
}

TEST(Inspect, PayloadLengthsGiveExactPlaintextSizes)
{
    const uint64_t S = SEALED_CHUNK_SIZE;
    struct {
        uint64_t payload;
        int64_t plain;
    } cases[] = {
        {0, -1},           {16, -1},          {31, -1},  // no room for a tag
        {32, 0},           {33, 1},           {16 + S, 65536},
        {16 + S + 15, -1},                                // a last chunk shorter than a tag
        {16 + S + 16, -1},                                // an empty last chunk after a full one
        {16 + S + 17, 65537},                  {16 + 2 * S, 2 * 65536},
        {16 + (1ull << 20) * S, (1ull << 20) * 65536},   // 64 GiB
        {UINT64_MAX, -1},
    };
    for (auto c : cases)
        EXPECT_EQ(payloadplain(c.payload), c.plain) << c.payload;
}

TEST(Inspect, ViewsOfEveryStanzaTypeAndTheHeaderSize)
{
    std::vector<keypair> ks = {newkey(), newkey()};
    outcome x = encrypt(bytes(100, 7), pubs(ks));
    outcome xa = encrypt(bytes(100, 7), pubs(ks), 1);
    outcome pw = encrypt_pass(bytes(5, 1), "pw", 3);
    ASSERT_EQ(x.err, "");
    ASSERT_EQ(pw.err, "");
    inspected r = inspect(x.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.h.count, 2u);
    EXPECT_EQ(r.h.armored, 0);
    EXPECT_EQ(r.h.size, 22u + 2 * X25519_STANZA_SIZE + 48);
    EXPECT_STREQ(r.views[1].type, "X25519");
    EXPECT_EQ(r.views[1].kind, STANZA_X25519);
    EXPECT_EQ(r.views[1].workfactor, 0);
    // Armored: the same view, positions and sizes of the decoded file.
    inspected a = inspect(xa.out);
    EXPECT_EQ(a.h.armored, 1);
    EXPECT_EQ(a.h.size, r.h.size);
    inspected p = inspect(pw.out);
    EXPECT_EQ(p.h.count, 1u);
    EXPECT_EQ(p.views[0].kind, STANZA_SCRYPT);
    EXPECT_EQ(p.views[0].workfactor, 3);
    // Fewer views than stanzas: the rest are counted only.
    inspected one = inspect(x.out, 1);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.h.count, 2u);

    // Unknown types keep their name, cut at STANZA_TYPE_KEPT bytes.
    std::string tail = tostr(bytes(x.out.begin() + r.h.size - 48, x.out.end()));
    std::string longtype(70, 't');
    bytes other = tobytes("age-encryption.org/v1\n-> piv-p256 a b\nAAAA\n-> " + longtype +
                          "\n\n" + tail);
    inspected o = inspect(other);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.h.count, 2u);
    EXPECT_STREQ(o.views[0].type, "piv-p256");
    EXPECT_EQ(o.views[0].kind, STANZA_OTHER);
    EXPECT_EQ(o.views[1].typelen, 70u);
    EXPECT_EQ(std::string(o.views[1].type), longtype.substr(0, STANZA_TYPE_KEPT));
}

TEST(Inspect, DamagedHeadersSayWhere)
{
    std::vector<keypair> ks = {newkey(), newkey()};
    bytes file = encrypt(bytes(10, 1), pubs(ks)).out;
    auto with = [&](size_t at, const std::string &text) {
        bytes b = file;
        std::copy(text.begin(), text.end(), b.begin() + at);
        return b;
    };
    struct {
        bytes input;
        const char *err;
    } cases[] = {
        {tobytes("age-encryption.org/v2\n"),
         "damaged header: version line (line 1, byte 0): invalid version line"},
        {with(22 + X25519_STANZA_SIZE + 1, "="),
         "damaged header: stanza 2 (line 4, byte 120): invalid stanza"},
        {with(22 + 10 + 43, " "),
         "damaged header: stanza 1 (line 2, byte 22): invalid X25519 share"},
        {with(22 + 2 * X25519_STANZA_SIZE + 3, "\n"),
         "damaged header: MAC line (line 6, byte 218): invalid header MAC"},
        {bytes(file.begin(), file.begin() + 100),
         "damaged header: stanza 1 (line 2, byte 22): invalid X25519 body"},
    };
    for (auto &c : cases) {
        inspected r = inspect(c.input);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.syserr, 0);
    }
}

}  // namespace
