// Buffered input: armor detection, the layouts the armor reader accepts
// and refuses, lines across read boundaries, look-ahead, header capture and its failures, failing
// sources, descriptors that deliver one byte per call, and the armored
// vectors of the age test kit.
#define STREAM_TRICKLE
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "stream/stream.h"
#include "stream_testutil.h"

using namespace streamtest;

namespace {

const std::string BEGIN = "-----BEGIN AGE ENCRYPTED FILE-----\n";
const std::string END = "-----END AGE ENCRYPTED FILE-----\n";

/// Detection ///

// The first byte decides: whitespace or "-" means armor (a binary age file
// starts with its version line), anything else is plain and delivered
// unchanged. One source read is made for it.
TEST(Detection, FirstByteDecides)
{
    const std::string body = "YWdl\n" + END;
    struct row {
        std::string in;
        int32_t armor;
    } rows[] = {
        {"age-encryption.org/v1\n", ARMOR_PLAIN},
        {"a", ARMOR_PLAIN},
        {std::string(1, '\0') + "-----BEGIN", ARMOR_PLAIN},
        {"-", ARMOR_ARMORED},
        {BEGIN + body, ARMOR_ARMORED},
        {" " + BEGIN + body, ARMOR_ARMORED},
        {"\r\n" + BEGIN + body, ARMOR_ARMORED},
        {"\t\v\f\n" + BEGIN + body, ARMOR_ARMORED},
    };
    for (const row &r : rows) {
        int32_t fd = memopen_read(r.in.data(), r.in.size());
        ibhandle ib(fd);
        uint8_t c;
        eclear();
        int64_t got = bpeek(ib.get(), &c);
        EXPECT_EQ(ib->armor, r.armor) << r.in;
        if (r.armor == ARMOR_PLAIN) {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(c, static_cast<uint8_t>(r.in[0]));
            EXPECT_EQ(ib->fill, r.in.size()) << "one read, kept for delivery";
        } else if (r.in.size() > 1) {
            EXPECT_EQ(got, 1) << r.in;
            EXPECT_EQ(c, 'a') << r.in;
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_STREQ(ebuf, "armor format error");
        }
        memclose(fd);
    }
}

TEST(Detection, FortyPlainBytes)
{
    std::string in = randbytes(40, 40);
    in[0] = 'x';
    int32_t fd = memopen_read(in.data(), in.size());
    ibhandle ib(fd);
    char buf[64];
    EXPECT_EQ(bread(ib.get(), buf, 10), 10);
    EXPECT_EQ(ib->fill, 40u) << "buffered by detection";
    EXPECT_EQ(ib->eof, 0);
    EXPECT_EQ(bread(ib.get(), buf + 10, 64), 30);
    EXPECT_EQ(ib->eof, 1);
    EXPECT_EQ(std::string(buf, 40), in);
    EXPECT_EQ(bread(ib.get(), buf, 64), 0);
    memclose(fd);
}

TEST(Detection, ZeroLengthReadDetects)
{
    std::string text = armored("abc");
    int32_t fd = memopen_read(text.data(), text.size());
    ibhandle ib(fd);
    EXPECT_EQ(ib->armor, ARMOR_UNKNOWN);
    EXPECT_EQ(bread(ib.get(), nullptr, 0), 0);
    EXPECT_EQ(ib->armor, ARMOR_ARMORED);
    EXPECT_EQ(ib->fill, 0u) << "the begin line is consumed";
    char buf[8];
    EXPECT_EQ(bread(ib.get(), buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    memclose(fd);

    std::string empty;
    fd = memopen_read(empty.data(), 0);
    ibhandle ib2(fd);
    EXPECT_EQ(bread(ib2.get(), nullptr, 0), 0);
    EXPECT_EQ(ib2->armor, ARMOR_PLAIN);
    EXPECT_EQ(ib2->eof, 1);
    memclose(fd);
}

// The owner of a plaintext source declares it plain: an armored-looking
// input is then delivered byte for byte, in reads of a whole buffer.
TEST(Detection, OwnerDeclaredPlain)
{
    std::string text = armored(randbytes(20000, 1));
    int32_t fd = memopen_read(text.data(), text.size());
    ibhandle ib(fd);
    ib->armor = ARMOR_PLAIN;
    ib->capture = 0;
    char c;
    EXPECT_EQ(bread(ib.get(), &c, 1), 1);
    EXPECT_EQ(ib->fill, 8192u);
    std::string rest(text.size(), '\0');
    EXPECT_EQ(bread(ib.get(), &rest[0], rest.size()), static_cast<int64_t>(text.size() - 1));
    EXPECT_EQ(c + rest.substr(0, text.size() - 1), text);
    memclose(fd);
}

/// The armor reader's rules ///

enum outcome { DECODED, PLAIN, REFUSED };

struct armorcase {
    std::string name;
    std::string text;
    outcome want;
    std::string data;  // the bytes expected for DECODED
};

// Reads text through ibuf; checks the outcome, the bytes and the message.
void checkcase(const armorcase &c, bool trickle)
{
    if (trickle && !TRICKLE_WORKS)
        return;
    std::string out;
    int32_t armor = -1;
    eclear();
    bool ok;
    if (trickle) {
        trickleopen(c.text);
        ok = readall(tricklefd, &out, 1000, &armor);
        trickleclose();
    } else {
        ok = readstring(c.text, &out, 1000, &armor);
    }
    std::string where = c.name + (trickle ? " (one byte per call)" : "");
    switch (c.want) {
    case DECODED:
        ASSERT_TRUE(ok) << where << ": " << eget();
        EXPECT_EQ(armor, ARMOR_ARMORED) << where;
        EXPECT_TRUE(out == c.data) << where;
        break;
    case PLAIN:
        ASSERT_TRUE(ok) << where << ": " << eget();
        EXPECT_EQ(armor, ARMOR_PLAIN) << where;
        EXPECT_TRUE(out == c.text) << where << ": plain input is delivered unchanged";
        break;
    case REFUSED:
        EXPECT_FALSE(ok) << where;
        EXPECT_STREQ(ebuf, "armor format error") << where;
        break;
    }
}

std::string replaceall(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

TEST(ArmorReader, AcceptedAndRefusedLayouts)
{
    // 100 bytes: lines of 64, 64 and 8 characters, the last ending in "==".
    const std::string data = randbytes(100, 100);
    const std::string good = armored(data);
    const std::string body = good.substr(35, good.size() - 35 - 33);
    ASSERT_EQ(body.size(), 65u + 65u + 9u);
    ASSERT_EQ(body.substr(body.size() - 3), "==\n");
    const std::string line1 = body.substr(0, 65), line2 = body.substr(65, 65),
                      last = body.substr(130);
    const std::string crlf = replaceall(good, "\n", "\r\n");
    // 47 bytes: one 64-character line that ends in "=".
    const std::string short47 = armored(data.substr(0, 47));
    ASSERT_EQ(short47.size(), 35u + 65u + 33u);

    // The last group with a spare bit set.
    std::string bentpad = last;
    bentpad[5] = static_cast<char>(bentpad[5] + 1);  // one of A Q g w: +1 sets a spare bit
    ASSERT_NE(bentpad, last);
    std::string bentend = END;
    bentend[10] = 'X';
    const std::string endtext = END.substr(0, 32);

    const armorcase cases[] = {
        {"well-formed", good, DECODED, data},
        // What the format allows around and between the lines.
        {"CRLF everywhere", crlf, DECODED, data},
        {"CRLF body lines only", BEGIN + replaceall(body, "\n", "\r\n") + END, DECODED, data},
        {"begin line with CRLF", replaceall(BEGIN, "\n", "\r\n") + body + END, DECODED, data},
        {"space before the begin line", " " + good, DECODED, data},
        {"blank lines and tabs before the begin line", "\n\r\n\t \n" + good, DECODED, data},
        {"end line without its newline", BEGIN + body + endtext, DECODED, data},
        {"CRLF, end line without its line end", crlf.substr(0, crlf.size() - 2), DECODED, data},
        {"end line ended by a lone CR", BEGIN + body + endtext + "\r", DECODED, data},
        {"newline after the end line", good + "\n", DECODED, data},
        {"whitespace after the end line", good + " \t\r\n\v\f\n  ", DECODED, data},
        {"begin line then end line", BEGIN + END, DECODED, ""},
        {"one padded full line", short47, DECODED, data.substr(0, 47)},
        {"empty input", "", PLAIN, ""},
        {"a plain first byte", "age" + good, PLAIN, ""},
        // The begin line: exact, and nothing but whitespace before it.
        {"begin line in lower case", "-----begin age encrypted file-----\n" + body + END, REFUSED, ""},
        {"other armor type", "-----BEGIN AGE ENCRYPTED MESSAGE-----\n" + body + END, REFUSED, ""},
        {"spaces inside the begin line", "----- BEGIN AGE ENCRYPTED FILE -----\n" + body + END, REFUSED, ""},
        {"space after the begin line", BEGIN.substr(0, 34) + " \n" + body + END, REFUSED, ""},
        {"begin line cut short", BEGIN.substr(0, 34), REFUSED, ""},
        {"begin line only", BEGIN, REFUSED, ""},
        {"whitespace only", " \n\t\r\n", REFUSED, ""},
        {"whitespace, then a binary file", " age-encryption.org/v1\n", REFUSED, ""},
        {"text before the begin line", "x\n" + good, PLAIN, ""},
        // Lines.
        {"63-character line before the last", BEGIN + line1.substr(1) + line2 + last + END, REFUSED, ""},
        {"65-character line", BEGIN + "Q" + line1 + line2 + last + END, REFUSED, ""},
        {"a long line without a newline", BEGIN + std::string(200, 'Q'), REFUSED, ""},
        {"lines ended by CR alone", replaceall(good, "\n", "\r"), REFUSED, ""},
        {"two CRs before the newline", BEGIN + line1.substr(0, 64) + "\r\r\n" + line2 + last + END, REFUSED, ""},
        {"space at a line start", BEGIN + line1 + " " + line2 + last + END, REFUSED, ""},
        {"trailing space on a full line", BEGIN + line1.substr(0, 64) + " \n" + line2 + last + END, REFUSED, ""},
        {"trailing space on the last line", BEGIN + line1 + line2 + last.substr(0, 8) + " \n" + END, REFUSED, ""},
        {"blank line between lines", BEGIN + line1 + "\n" + line2 + last + END, REFUSED, ""},
        {"blank line after the begin line", BEGIN + "\n" + body + END, REFUSED, ""},
        {"blank line after a short last line", BEGIN + body + "\n" + END, REFUSED, ""},
        {"blank line after full lines", BEGIN + line1 + "\n" + END, REFUSED, ""},
        {"begin line, blank line, end line", BEGIN + "\n" + END, REFUSED, ""},
        {"a line after a padded full line", short47.substr(0, 100) + "QUJD\n" + END, REFUSED, ""},
        {"checksum line before the end line", BEGIN + body + "=yjEF\n" + END, REFUSED, ""},
        // Base64.
        {"non-canonical padding", BEGIN + line1 + line2 + bentpad + END, REFUSED, ""},
        {"missing padding", BEGIN + line1 + line2 + last.substr(0, 6) + "\n" + END, REFUSED, ""},
        {"extra padding", BEGIN + line1 + line2 + last.substr(0, 8) + "=\n" + END, REFUSED, ""},
        {"padding in the middle", BEGIN + "QQ==" + line1.substr(4) + line2 + last + END, REFUSED, ""},
        {"invalid character *", BEGIN + "*" + body.substr(1) + END, REFUSED, ""},
        {"url-safe character", BEGIN + line1 + "_" + line2.substr(1) + last + END, REFUSED, ""},
        // The end line and what follows it.
        {"text after the end line", good + "x", REFUSED, ""},
        {"text after whitespace after the end line", good + "\n \nx\n", REFUSED, ""},
        {"second end line", good + END, REFUSED, ""},
        {"no end line", BEGIN + body, REFUSED, ""},
        {"end line cut short", BEGIN + body + END.substr(0, 31), REFUSED, ""},
        {"damaged end line", BEGIN + body + bentend, REFUSED, ""},
        {"space after the end line text", BEGIN + body + endtext + " \n", REFUSED, ""},
        {"space before the end line", BEGIN + body + " " + END, REFUSED, ""},
        {"end line with spaces", BEGIN + body + "----- END AGE ENCRYPTED FILE -----\n", REFUSED, ""},
        {"end line in lower case", BEGIN + body + "-----end age encrypted file-----\n", REFUSED, ""},
        {"body cut inside a line", BEGIN + body.substr(0, 100), REFUSED, ""},
    };
    for (const armorcase &c : cases) {
        checkcase(c, false);
        checkcase(c, true);
    }
}

// Every length around the first read boundary of the armored text (8192
// bytes), with LF and CRLF line ends, so that a line and the end line are
// split by it at every place: each reads back, and every damage to the end
// line, a cut inside it, or text after it is refused.
TEST(ArmorReader, LinesAcrossReadBoundaries)
{
    for (bool crlf : {false, true}) {
        size_t tested = 0;
        for (size_t n = 5800; n <= 6200; n++) {
            std::string data = randbytes(n, n);
            std::string good = armored(data);
            if (crlf)
                good = replaceall(good, "\n", "\r\n");
            size_t endlen = crlf ? 34 : 33;
            size_t endat = good.size() - endlen;
            // The end line or the line before it crosses byte 8192.
            if (endat + endlen <= 8192 || endat - 66 >= 8192)
                continue;
            tested++;
            std::string name = (crlf ? "CRLF n = " : "n = ") + std::to_string(n);
            checkcase({name, good, DECODED, data}, false);
            checkcase({name + " + newline", good + "\n", DECODED, data}, false);
            checkcase({name + " + end line", good + END, REFUSED, ""}, false);
            for (size_t i = 0; i < 32; i++) {
                std::string bent = good;
                bent[endat + i] ^= 0x20;
                checkcase({name + " end line byte " + std::to_string(i), bent, REFUSED, ""}, false);
                checkcase({name + " cut at " + std::to_string(i), good.substr(0, endat + i), REFUSED, ""},
                          false);
            }
        }
        EXPECT_GE(tested, 60u) << crlf;
    }
    // Across the boundary on a descriptor that moves one byte per call.
    std::string data = randbytes(6030, 6030);
    checkcase({"6030", armored(data), DECODED, data}, true);
    checkcase({"6030 CRLF", replaceall(armored(data), "\n", "\r\n"), DECODED, data}, true);
    checkcase({"6030 + text", armored(data) + "\nx", REFUSED, ""}, true);
}

// The text after the end line is read to the end of the source, once: after
// that the source is not read again.
TEST(ArmorReader, TheSourceIsReadToItsEndOnce)
{
    std::string data = randbytes(20000, 3);
    std::string text = armored(data) + std::string(10000, '\n');
    int32_t fd = memopen_read(text.data(), text.size());
    ibhandle ib(fd);
    std::string out(20000, '\0');
    ASSERT_EQ(bread(ib.get(), &out[0], 20000), 20000);
    EXPECT_EQ(ib->rawend, 1);
    memclose(fd);
    // The descriptor is now closed: any further source read would fail.
    char c;
    EXPECT_EQ(bread(ib.get(), &c, 1), 0);
    EXPECT_EQ(bpeek(ib.get(), reinterpret_cast<uint8_t *>(&c)), 0);
    EXPECT_TRUE(out == data);
}

/// Look-ahead ///

TEST(Peek, SameByteTwiceAndEndOfInput)
{
    for (bool armor : {false, true}) {
        std::string data = randbytes(20000, 4);
        std::string text = armor ? armored(data) : data;
        int32_t fd = memopen_read(text.data(), text.size());
        ibhandle ib(fd);
        uint8_t a = 0, b = 1;
        ASSERT_EQ(bpeek(ib.get(), &a), 1);
        ASSERT_EQ(bpeek(ib.get(), &b), 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, static_cast<uint8_t>(data[0]));
        // Peek before every read, across refills: the peeked byte is the
        // next one delivered.
        std::string out;
        for (size_t at = 0; at < data.size();) {
            uint8_t p;
            ASSERT_EQ(bpeek(ib.get(), &p), 1) << at;
            size_t want = std::min<size_t>(1 + at % 1000, data.size() - at);
            std::string piece(want, '\0');
            ASSERT_EQ(bread(ib.get(), &piece[0], want), static_cast<int64_t>(want));
            ASSERT_EQ(static_cast<uint8_t>(piece[0]), p) << at;
            out += piece;
            at += want;
        }
        EXPECT_TRUE(out == data);
        EXPECT_EQ(ib->eof, 0);
        EXPECT_EQ(bpeek(ib.get(), &a), 0);
        EXPECT_EQ(ib->eof, 1);
        // Past the end the source is not read again: with it closed, any
        // read would fail.
        memclose(fd);
        EXPECT_EQ(bpeek(ib.get(), &a), 0);
        EXPECT_EQ(bread(ib.get(), &a, 1), 0);
    }
}

/// Header capture ///

// Consumes in a pattern of reads and peeks; returns what recstop gives.
std::string capturedafter(ibuf *ib, size_t consume)
{
    size_t done = 0;
    std::string sink;
    while (done < consume) {
        uint8_t p;
        if (bpeek(ib, &p) != 1)
            break;
        size_t want = std::min<size_t>(1 + done % 777, consume - done);
        sink.resize(want);
        int64_t r = bread(ib, &sink[0], want);
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    uint64_t len = 0;
    const uint8_t *cap = recstop(ib, &len);
    return cap ? std::string(reinterpret_cast<const char *>(cap), len) : "<null>";
}

TEST(Capture, ExactlyTheConsumedBytesAndStable)
{
    std::string data = randbytes(200, 5);
    int32_t fd = memopen_read(data.data(), data.size());
    ibhandle ib(fd);
    char buf[100];
    ASSERT_EQ(bread(ib.get(), buf, 22), 22);
    uint64_t len = 0;
    const uint8_t *cap = recstop(ib.get(), &len);
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(len, 22u);
    std::string first(reinterpret_cast<const char *>(cap), len);
    EXPECT_EQ(first, data.substr(0, 22));
    EXPECT_EQ(ib->capture, 0);
    ASSERT_EQ(bread(ib.get(), buf, 100), 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cap), len), first) << "unchanged by later reads";
    // A second recstop adds nothing read after the first.
    uint64_t len2 = 0;
    const uint8_t *cap2 = recstop(ib.get(), &len2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cap2), len2), first);
    memclose(fd);
}

TEST(Capture, PeekedButUnconsumedIsNotCaptured)
{
    std::string data = randbytes(50, 6);
    int32_t fd = memopen_read(data.data(), data.size());
    {
        ibhandle ib(fd);
        char buf[10];
        uint8_t c;
        ASSERT_EQ(bread(ib.get(), buf, 10), 10);
        ASSERT_EQ(bpeek(ib.get(), &c), 1);
        uint64_t len = 0;
        const uint8_t *cap = recstop(ib.get(), &len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(cap), len), data.substr(0, 10));
    }
    memclose(fd);
    fd = memopen_read(data.data(), data.size());
    {
        ibhandle ib(fd);
        char buf[11];
        uint8_t c;
        ASSERT_EQ(bread(ib.get(), buf, 10), 10);
        ASSERT_EQ(bpeek(ib.get(), &c), 1);
        ASSERT_EQ(bread(ib.get(), buf + 10, 1), 1);
        uint64_t len = 0;
        const uint8_t *cap = recstop(ib.get(), &len);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(cap), len), data.substr(0, 11));
    }
    memclose(fd);
}

TEST(Capture, NothingConsumed)
{
    std::string data = "abc";
    int32_t fd = memopen_read(data.data(), data.size());
    ibhandle ib(fd);
    uint64_t len = 99;
    EXPECT_NE(recstop(ib.get(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(ib->capcap, 0u) << "nothing allocated";
    memclose(fd);

    // Capture switched off by the owner: nothing is kept.
    fd = memopen_read(data.data(), data.size());
    ibhandle ib2(fd);
    ib2->capture = 0;
    char buf[3];
    ASSERT_EQ(bread(ib2.get(), buf, 3), 3);
    len = 99;
    EXPECT_NE(recstop(ib2.get(), &len), nullptr);
    EXPECT_EQ(len, 0u);
    memclose(fd);
}

// Headers larger than the buffer, consumed with peeks and reads of varied
// sizes, over plain and armored input and over one-byte reads: the capture
// is exactly the consumed prefix (decoded, for armor), and stays so while
// the rest is read.
TEST(Capture, AcrossRefillsPlainAndArmored)
{
    const std::string data = randbytes(70000, 7);
    for (size_t consume : {0u, 1u, 511u, 512u, 513u, 8191u, 8192u, 8193u, 20000u, 70000u}) {
        for (int mode = 0; mode < 3; mode++) {
            // One byte per call is slow enough to keep to a few cases.
            if (mode == 2 && ((consume != 513 && consume != 8193 && consume != 20000) ||
                              !TRICKLE_WORKS))
                continue;
            std::string text = mode == 0 ? data : armored(data);
            int32_t fd;
            if (mode == 2) {
                trickleopen(text);
                fd = tricklefd;
            } else {
                fd = memopen_read(text.data(), text.size());
            }
            ibhandle ib(fd);
            std::string cap = capturedafter(ib.get(), consume);
            EXPECT_TRUE(cap == data.substr(0, consume)) << consume << " mode " << mode;
            std::string rest(data.size(), '\0');
            int64_t r = bread(ib.get(), &rest[0], rest.size());
            ASSERT_EQ(r, static_cast<int64_t>(data.size() - consume));
            EXPECT_TRUE(rest.substr(0, r) == data.substr(consume));
            uint64_t len;
            const uint8_t *again = recstop(ib.get(), &len);
            EXPECT_TRUE(std::string(reinterpret_cast<const char *>(again), len) == cap);
            if (mode == 2)
                trickleclose();
            else
                memclose(fd);
        }
    }
}

class CaptureFailure : public ::testing::Test {
protected:
    void TearDown() override { fault_arm(FAULT_ALLOC, 0, 0); }
};

// A failed capture does not disturb reading; recstop reports it with the
// text of the failure.
TEST_F(CaptureFailure, AllocationFailuresSurfaceAtRecstop)
{
    const std::string data = randbytes(30000, 8);
    // Call 1 is the first 512-byte area (at the first refill), call 2 its
    // growth to 8192 bytes, call 3 the growth at the next refill.
    for (long failing : {1, 2, 3}) {
        int32_t fd = memopen_read(data.data(), data.size());
        ibhandle ib(fd);
        eclear();
        fault_arm(FAULT_ALLOC, failing, ENOMEM);
        std::string out(20000, '\0');
        ASSERT_EQ(bread(ib.get(), &out[0], out.size()), 20000) << failing;
        EXPECT_TRUE(out == data.substr(0, 20000));
        fault_arm(FAULT_ALLOC, 0, 0);
        EXPECT_NE(ib->capfail, nullptr);
        EXPECT_EQ(ebuf[0], 0) << "nothing stored until recstop";
        uint64_t len = 99;
        EXPECT_EQ(recstop(ib.get(), &len), nullptr) << failing;
        EXPECT_EQ(len, 99u);
        EXPECT_STREQ(ebuf, strerror(ENOMEM));
        // Reading goes on.
        ASSERT_EQ(bread(ib.get(), &out[0], out.size()), 10000);
        EXPECT_TRUE(out.substr(0, 10000) == data.substr(20000));
        memclose(fd);
    }

    // The append done by recstop itself fails (30 bytes are consumed from
    // what detection buffered, so no refill has allocated the area yet).
    int32_t fd = memopen_read(data.data(), data.size());
    ibhandle ib(fd);
    eclear();
    char buf[30];
    ASSERT_EQ(bread(ib.get(), buf, 30), 30);
    EXPECT_EQ(ib->capcap, 0u);
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    uint64_t len = 0;
    EXPECT_EQ(recstop(ib.get(), &len), nullptr);
    EXPECT_STREQ(ebuf, strerror(ENOMEM));
    memclose(fd);
}

TEST_F(CaptureFailure, CapacityOverflow)
{
    std::string data = randbytes(100, 9);
    int32_t fd = memopen_read(data.data(), data.size());
    ibhandle ib(fd);
    char buf[10];
    ASSERT_EQ(bread(ib.get(), buf, 10), 10);
    // A capture area whose capacity cannot double again.
    uint8_t *real = ib->caparea;
    ib->caparea = reinterpret_cast<uint8_t *>(&buf[0]);
    ib->capcap = 1ull << 63;
    ib->caplen = (1ull << 63) - 5;
    eclear();
    uint64_t len = 0;
    EXPECT_EQ(recstop(ib.get(), &len), nullptr);
    EXPECT_STREQ(ebuf, "allocation length overflow");
    ib->caparea = real;
    ib->capcap = 0;
    memclose(fd);
}

TEST(Capture, FreeWipesTheRecord)
{
    std::string data = randbytes(10000, 10);
    int32_t fd = memopen_read(data.data(), data.size());
    std::unique_ptr<ibuf> ib(new ibuf);
    ibinit(ib.get(), fd);
    std::string out(9000, '\0');
    ASSERT_EQ(bread(ib.get(), &out[0], out.size()), 9000);
    uint64_t len;
    ASSERT_NE(recstop(ib.get(), &len), nullptr);
    EXPECT_GT(ib->capcap, 0u);
    ibfree(ib.get());
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(ib.get());
    for (size_t i = 0; i < sizeof(ibuf); i++)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    memclose(fd);
}

/// Failing sources ///

// Every source read of a run (detection, plain refills, the armored text
// and what follows its end line) is made to fail in turn: each failure is -1 with no message of our own,
// so eget() gives the system's text.
TEST(SourceFailure, EveryReadSite)
{
    struct run {
        bool armor;
        size_t n;
    };
    for (run r : {run{false, 20000}, run{true, 6030}, run{true, 6048}, run{true, 20000}}) {
        std::string data = randbytes(r.n, r.n);
        std::string text = r.armor ? armored(data) : data;
        int fd = memfile(text);
        fault_arm(FAULT_IO, 0, 0);
        std::string out;
        ASSERT_TRUE(readall(fd, &out, 8192)) << eget();
        EXPECT_TRUE(out == data);
        long calls = fault_calls(FAULT_IO);
        close(fd);
        ASSERT_GE(calls, 3);
        for (long k = 1; k <= calls; k++) {
            fd = memfile(text);
            ibhandle ib(fd);
            eclear();
            fault_arm(FAULT_IO, k, EIO);
            std::string buf(r.n + 1, '\0');
            int64_t got = bread(ib.get(), &buf[0], buf.size());
            fault_arm(FAULT_IO, 0, 0);
            EXPECT_EQ(got, -1) << r.n << " read " << k;
            EXPECT_EQ(ebuf[0], 0) << r.n << " read " << k;
            EXPECT_STREQ(eget(), strerror(EIO)) << r.n << " read " << k;
            close(fd);
        }
    }
}

/// The age test kit ///

// The armored vectors of the test kit, read through ibuf. At this layer a
// vector either decodes (its armor is well-formed; whatever the engine
// then makes of the header or payload) or is refused as malformed armor;
// each outcome is the kit's own.
TEST(TestKit, ArmoredVectors)
{
    struct vec {
        const char *file;
        outcome want;
    };
    const vec vectors[] = {
        {"armor_crlf", DECODED},
        {"armor_empty", DECODED},
        {"armor_empty_line_begin", REFUSED},
        {"armor_empty_line_end", REFUSED},
        {"armor_full_last_line", DECODED},
        {"armor_garbage_trailing", REFUSED},
        {"armor_header_crlf", DECODED},
        {"armor_invalid_character_header", REFUSED},
        {"armor_invalid_character_payload", REFUSED},
        {"armor_lowercase", REFUSED},
        {"armor_no_end_line", REFUSED},
        {"armor_no_match", DECODED},
        {"armor_no_padding", REFUSED},
        {"armor_pgp_checksum", REFUSED},
        {"armor_scrypt", DECODED},
        {"armor_whitespace_begin", REFUSED},
        {"armor_whitespace_end", REFUSED},
        {"armor_whitespace_last_line", REFUSED},
        {"armor_whitespace_line_start", REFUSED},
        {"armor_wrong_type", REFUSED},
        {"armor_x25519", DECODED},
    };
    for (const vec &v : vectors) {
        std::string raw = filecontent(std::string(TW_TESTDATA) + "/testkit/" + v.file);
        size_t split = raw.find("\n\n");
        ASSERT_NE(split, std::string::npos) << v.file;
        std::string text = raw.substr(split + 2);
        std::string out;
        int32_t armor = -1;
        eclear();
        bool ok = readstring(text, &out, 4096, &armor);
        switch (v.want) {
        case DECODED:
            ASSERT_TRUE(ok) << v.file << ": " << eget();
            EXPECT_EQ(armor, ARMOR_ARMORED) << v.file;
            if (!out.empty()) {
                EXPECT_EQ(out.compare(0, 21, "age-encryption.org/v1"), 0) << v.file;
            }
            // The kit's well-formed armor is what the writer makes, up to
            // the line ends.
            EXPECT_EQ(armored(out), replaceall(text, "\r\n", "\n")) << v.file;
            break;
        case PLAIN:
            ASSERT_TRUE(ok) << v.file;
            EXPECT_EQ(armor, ARMOR_PLAIN) << v.file;
            EXPECT_TRUE(out == text) << v.file;
            break;
        case REFUSED:
            EXPECT_FALSE(ok) << v.file;
            EXPECT_STREQ(ebuf, "armor format error") << v.file;
            break;
        }
    }
}

} // namespace
