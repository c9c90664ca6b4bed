// Buffered output in plain and armored mode, and the armor round trip:
// everything the writer produces has the armored layout and reads back
// unchanged, for every length across three armor blocks, on descriptors
// that move one byte per call, and against the age command as a peer.
#define STREAM_TRICKLE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "stream/stream.h"
#include "stream_testutil.h"

using namespace streamtest;

namespace {

const std::string BEGIN = "-----BEGIN AGE ENCRYPTED FILE-----\n";
const std::string END = "-----END AGE ENCRYPTED FILE-----\n";

TEST(ArmorLines, ExportedTexts)
{
    EXPECT_EQ(std::string(armorfirst), BEGIN);
    EXPECT_EQ(std::string(armorlast), END);
    EXPECT_EQ(sizeof armorfirst, 36u);
    EXPECT_EQ(sizeof armorlast, 34u);
}

/// Plain mode ///

TEST(PlainOutput, BatchesSmallWritesAndPassesLargeOnes)
{
    int32_t fd = memopen_write();
    auto ob = newobuf(fd, 0);
    std::string a = randbytes(100, 1);
    EXPECT_EQ(bwrite(ob.get(), a.data(), a.size()), 0);
    EXPECT_EQ(ob->fill, 100u);
    EXPECT_EQ(memstring(fd), "") << "queued, nothing written";
    EXPECT_EQ(bflush(ob.get()), 100);
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(memstring(fd), a);
    EXPECT_EQ(bflush(ob.get()), 0);
    memclose(fd);

    // Exactly the buffer: written by the flush, result 0.
    fd = memopen_write();
    ob = newobuf(fd, 0);
    std::string b = randbytes(8192, 2);
    EXPECT_EQ(bwrite(ob.get(), b.data(), b.size()), 0);
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(memstring(fd), b);
    memclose(fd);

    // 100000 bytes: 8192 through the buffer, 91808 straight through.
    fd = memopen_write();
    ob = newobuf(fd, 0);
    std::string c = randbytes(100000, 3);
    EXPECT_EQ(bwrite(ob.get(), c.data(), c.size()), 91808);
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(memstring(fd), c);
    memclose(fd);

    // Topping up a partly filled buffer keeps the order of the bytes.
    fd = memopen_write();
    ob = newobuf(fd, 0);
    std::string d = randbytes(30000, 4);
    EXPECT_EQ(bwrite(ob.get(), d.data(), 5000), 0);
    EXPECT_EQ(bwrite(ob.get(), d.data() + 5000, 3192), 0);  // fills exactly
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(bwrite(ob.get(), d.data() + 8192, 7000), 0);
    EXPECT_EQ(bwrite(ob.get(), d.data() + 15192, 14808), 14808 - 1192);
    EXPECT_EQ(bflush(ob.get()), 0);
    EXPECT_EQ(memstring(fd), d);
    memclose(fd);
}

// Sizes 0, 1, block-1, block, block+1 and beyond, written in pieces of
// every awkward size: the output is the input.
TEST(PlainOutput, PiecewiseEqualsOneShot)
{
    std::string data = randbytes(3 * 8192 + 17, 5);
    for (size_t piece : {1, 7, 8191, 8192, 8193, 20000}) {
        for (size_t n : {0, 1, 8191, 8192, 8193, 3 * 8192 + 17}) {
            int32_t fd = memopen_write();
            auto ob = newobuf(fd, 0);
            for (size_t at = 0; at < n; at += piece)
                ASSERT_GE(bwrite(ob.get(), data.data() + at, std::min(piece, n - at)), 0);
            ASSERT_GE(bflush(ob.get()), 0);
            EXPECT_EQ(memstring(fd), data.substr(0, n)) << piece << " " << n;
            memclose(fd);
        }
    }
}

TEST(PlainOutput, FailingDescriptor)
{
    // A read stream refuses every write.
    const char src[] = "r";
    int32_t fd = memopen_read(src, 1);
    auto ob = newobuf(fd, 0);
    std::string data = randbytes(20000, 6);
    EXPECT_EQ(bwrite(ob.get(), data.data(), 8000), 0);  // still queued
    EXPECT_EQ(bwrite(ob.get(), data.data(), 8000), -1);  // the buffer fills
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(bwrite(ob.get(), data.data(), 100), 0);
    EXPECT_EQ(bflush(ob.get()), -1);
    EXPECT_EQ(ob->fill, 0u);
    memclose(fd);

#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "a non-blocking pipe (fcntl)";
#else
    // The direct part of a large write fails after the flush succeeded.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    int sz = fcntl(p[1], F_GETPIPE_SZ);
    ob = newobuf(p[1], 0);
    std::string big = randbytes(static_cast<size_t>(sz) * 4, 7);
    fault_arm(FAULT_IO, 2, EIO);  // the flush goes through, the next write fails
    EXPECT_EQ(bwrite(ob.get(), big.data(), big.size()), -1);
    fault_arm(FAULT_IO, 0, 0);
    std::string got(8192 + 1, '\0');
    EXPECT_EQ(read(p[0], &got[0], got.size()), 8192);
    EXPECT_EQ(got.substr(0, 8192), big.substr(0, 8192)) << "bytes already written stay written";
    close(p[0]);
    close(p[1]);
#endif
}

TEST(WriteAll, LoopsAndRefuses)
{
    // n = 0 writes nothing: an invalid descriptor would fail any call.
    EXPECT_EQ(writeall(-1, "x", 0), 0);
    EXPECT_EQ(writeall(-1, "x", 1), -1);
    EXPECT_EQ(writeall(-10, "x", 1), -1);
    TRICKLE_SKIP();

    std::string data = randbytes(5000, 8);
    trickleopen("");
    EXPECT_EQ(writeall(tricklefd, data.data(), data.size()), 5000);
    EXPECT_EQ(tricklecalls, 5000) << "one byte per call";
    EXPECT_EQ(trickleclose(), data);

    // A descriptor that takes nothing fails the write instead of spinning,
    // in writeall and in both kinds of flush.
    trickleopen("");
    tricklestall = true;
    EXPECT_EQ(writeall(tricklefd, data.data(), 10), -1);
    for (int32_t armor : {0, 1}) {
        auto ob = newobuf(tricklefd, armor);
        EXPECT_GE(bwrite(ob.get(), data.data(), 10), 0);
        EXPECT_EQ(bflush(ob.get()), -1);
        EXPECT_EQ(ob->fill, 0u);
    }
    tricklestall = false;
    EXPECT_EQ(trickleclose(), "");
}

/// Armored mode ///

TEST(ArmorOutput, LayoutOfSmallFiles)
{
    // 48 bytes: one full line, no padding.
    std::string a48 = armored(randbytes(48, 48));
    EXPECT_EQ(a48.size(), 35u + 65u + 33u);
    EXPECT_TRUE(armorlayout(a48, 48));
    // 49 and 50 bytes: a short last line ending in "==" or "=".
    std::string a49 = armored(randbytes(49, 49));
    EXPECT_EQ(a49.substr(35 + 65), std::string(a49.substr(35 + 65, 2)) + "==\n" + END);
    EXPECT_TRUE(armorlayout(a49, 49));
    std::string a50 = armored(randbytes(50, 50));
    EXPECT_EQ(a50.substr(35 + 65 + 3), "=\n" + END);
    EXPECT_TRUE(armorlayout(a50, 50));
    // An empty binary: the end line follows the begin line.
    EXPECT_EQ(armored(""), BEGIN + END);
    // A known text, to pin the alphabet and the bit order.
    EXPECT_EQ(armored("age-encryption.org/v1\n"),
              BEGIN + "YWdlLWVuY3J5cHRpb24ub3JnL3YxCg==\n" + END);
}

TEST(ArmorOutput, WholeBlocksFlushNothingAtTheEnd)
{
    for (size_t k = 1; k <= 3; k++) {
        std::string data = randbytes(12288 * k, k);
        int32_t fd = memopen_write();
        auto ob = newobuf(fd, 1);
        ASSERT_EQ(writeall(fd, armorfirst, 35), 35);
        EXPECT_EQ(bwrite(ob.get(), data.data(), data.size()), 1);
        EXPECT_EQ(ob->fill, 0u);
        EXPECT_EQ(memstring(fd).size(), 35u + 256 * 65 * k) << "every block is out already";
        EXPECT_EQ(bflush(ob.get()), 0);
        ASSERT_EQ(writeall(fd, armorlast, 33), 33);
        std::string text = memstring(fd);
        EXPECT_TRUE(armorlayout(text, data.size()));
        EXPECT_EQ(text.find('='), std::string::npos);
        memclose(fd);
    }
    // bflush with nothing waiting writes nothing and returns 0.
    int32_t fd = memopen_write();
    auto ob = newobuf(fd, 1);
    EXPECT_EQ(bflush(ob.get()), 0);
    EXPECT_EQ(memstring(fd), "");
    // A short block: the flush returns the encoded length.
    EXPECT_EQ(bwrite(ob.get(), "abcd", 4), 1);
    EXPECT_EQ(bflush(ob.get()), 9);  // "YWJjZA==\n"
    EXPECT_EQ(memstring(fd), "YWJjZA==\n");
    memclose(fd);
}

TEST(ArmorOutput, FailingDescriptor)
{
    const char src[] = "r";
    int32_t fd = memopen_read(src, 1);
    auto ob = newobuf(fd, 1);
    std::string data = randbytes(12288, 9);
    EXPECT_EQ(bwrite(ob.get(), data.data(), 12287), 1);
    EXPECT_EQ(bwrite(ob.get(), data.data(), 1), -1);  // the block fills
    EXPECT_EQ(ob->fill, 0u);
    EXPECT_EQ(bwrite(ob.get(), data.data(), 10), 1);
    EXPECT_EQ(bflush(ob.get()), -1);
    EXPECT_EQ(ob->fill, 0u);
    memclose(fd);
}

// Every binary length from 0 to three blocks and 200 bytes, written in one
// call or in pieces: the text has the armored layout and reads back to the
// same bytes. Lengths that are multiples of 12288 end in full lines; 6030
// puts the end line across the reader's first chunk boundary.
TEST(ArmorRoundTrip, EveryLengthAcrossThreeBlocks)
{
    const size_t maxlen = 3 * 12288 + 200;
    const std::string data = randbytes(maxlen, 10);
    const size_t pieces[] = {0, 1, 3, 64, 4095, 12287, 12289};
    std::string back;
    for (size_t n = 0; n <= maxlen; n++) {
        std::string in = data.substr(0, n);
        std::string text = armored(in, pieces[n % 7]);
        ASSERT_TRUE(armorlayout(text, n)) << n;
        int32_t armor = -1;
        ASSERT_TRUE(readstring(text, &back, n % 5 == 0 ? 8192 : n + 1, &armor))
            << n << ": " << eget();
        ASSERT_EQ(armor, ARMOR_ARMORED);
        ASSERT_EQ(back.size(), n);
        ASSERT_TRUE(back == in) << n;
    }
}

TEST(ArmorRoundTrip, LargeRandomLengths)
{
    for (size_t n : {6030u, 1u << 20, (1u << 20) + 1, 3000001u, 65552u * 3 + 12288 * 5 + 2}) {
        std::string in = randbytes(n, n);
        std::string text = armored(in, 65552);
        ASSERT_TRUE(armorlayout(text, n)) << n;
        for (size_t piece : {1u << 20, 8191u, 1u}) {
            if (piece == 1 && n > 100000)
                continue;
            std::string back;
            ASSERT_TRUE(readstring(text, &back, piece)) << n << ": " << eget();
            ASSERT_TRUE(back == in) << n << " in pieces of " << piece;
        }
    }
}

// The whole path over a descriptor that moves one byte per system call:
// the writer's loops and the reader's chunk assembly must give the same
// text and bytes as over memory streams.
TEST(ArmorRoundTrip, OneBytePerCall)
{
    TRICKLE_SKIP();
    for (size_t n : {0u, 1u, 47u, 6030u, 12288u, 12289u, 24000u}) {
        std::string in = randbytes(n, n + 1);
        trickleopen("");
        ASSERT_TRUE(armorto(tricklefd, in, 5000));
        long writes = tricklecalls;
        std::string text = trickleclose();
        EXPECT_EQ(writes, static_cast<long>(text.size())) << "one byte per call";
        EXPECT_EQ(text, armored(in));

        trickleopen(text);
        std::string back;
        ASSERT_TRUE(readall(tricklefd, &back, 999)) << n << ": " << eget();
        EXPECT_GE(tricklecalls, static_cast<long>(text.size()));
        trickleclose();
        EXPECT_TRUE(back == in) << n;
    }
}

/// The age command as a peer ///

#ifndef _WIN32

std::string tmpdir()
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base ? base : "/tmp") + "/tw-armor-XXXXXX";
    EXPECT_NE(mkdtemp(&t[0]), nullptr);
    return t;
}

bool run(const std::string &cmd) { return system(cmd.c_str()) == 0; }

void spill(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}
#endif

// age's armored files read back to its binary files, and our armor of a
// binary age file is byte for byte the armor age writes for it: the
// decoded form of age's armor, re-armored here, gives age's text again,
// and age decrypts our armored text.
TEST(ArmorPeer, MatchesTheAgeCommand)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "the age command through a shell";
#else
    if (!run("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1"))
        GTEST_SKIP() << "the age command is not installed";
    std::string dir = tmpdir();
    ASSERT_TRUE(run("age-keygen -o " + dir + "/key 2>/dev/null"));
    std::string recipient;
    {
        FILE *p = popen(("age-keygen -y " + dir + "/key").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        recipient = std::string(line, strcspn(line, "\n"));
    }
    for (size_t n : {0u, 1u, 5830u, 12000u, 12288u * 2, 70000u}) {
        std::string plain = randbytes(n, n + 3);
        spill(dir + "/plain", plain);
        ASSERT_TRUE(run("age -a -r " + recipient + " -o " + dir + "/peer.asc " + dir + "/plain"));
        std::string peertext = filecontent(dir + "/peer.asc");

        // Read age's armor from a file descriptor.
        int fd = open((dir + "/peer.asc").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string binary;
        int32_t armor = -1;
        ASSERT_TRUE(readall(fd, &binary, 4096, &armor)) << eget();
        close(fd);
        EXPECT_EQ(armor, ARMOR_ARMORED);
        EXPECT_EQ(binary.compare(0, 22, "age-encryption.org/v1\n"), 0);

        // Our armor of that binary is age's text, byte for byte.
        std::string ours = armored(binary, 4321);
        EXPECT_EQ(ours, peertext) << n;

        // age decrypts what we armored.
        spill(dir + "/ours.asc", ours);
        ASSERT_TRUE(run("age -d -i " + dir + "/key -o " + dir + "/back " + dir + "/ours.asc"));
        EXPECT_TRUE(filecontent(dir + "/back") == plain) << n;
        unlink((dir + "/back").c_str());
    }
    run("rm -rf " + dir);
#endif
}

} // namespace
