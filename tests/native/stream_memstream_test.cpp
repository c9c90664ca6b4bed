// Descriptors and the eight-slot memory-stream table: slot order and reuse,
// reading, the growth rule, wiping on close, and every refusal.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "stream/stream.h"
#include "stream_testutil.h"

using streamtest::ibhandle;
using streamtest::memstring;
using streamtest::newobuf;
using streamtest::randbytes;
using streamtest::u8;

namespace {

// What memclose showed the observer: the block's capacity and whether every
// byte of it was zero at that moment.
struct closeseen {
    int calls = 0;
    uint64_t capacity = 0;
    bool zero = false;
};
closeseen seen;

void observe(const uint8_t *block, uint64_t capacity)
{
    seen.calls++;
    seen.capacity = capacity;
    seen.zero = true;
    for (uint64_t i = 0; i < capacity; i++)
        if (block[i])
            seen.zero = false;
}

// Every test leaves the table empty; this one also checks that it did.
class MemStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = closeseen();
        memclose_observer = observe;
    }
    void TearDown() override
    {
        memclose_observer = nullptr;
        fault_arm(FAULT_ALLOC, 0, 0);
        // All eight slots must be free again.
        int32_t fds[8];
        for (int i = 0; i < 8; i++)
            fds[i] = memopen_write();
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(fds[i], -2 - i) << "a slot was left open";
            memclose(fds[i]);
        }
    }
};

// The capacity of a write stream, seen through the observer when closing.
uint64_t closecapacity(int32_t fd)
{
    seen = closeseen();
    memclose(fd);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.zero);
    return seen.capacity;
}

TEST_F(MemStream, SlotOrderAndReuse)
{
    const char bytes[] = "x";
    int32_t fds[8];
    for (int i = 0; i < 8; i++) {
        fds[i] = i % 2 ? memopen_read(bytes, 1) : memopen_write();
        EXPECT_EQ(fds[i], -2 - i);
    }
    EXPECT_EQ(memopen_write(), -1);
    EXPECT_EQ(memopen_read(bytes, 1), -1);
    memclose(-5);
    EXPECT_EQ(memopen_read(bytes, 1), -5);  // lowest free slot first
    memclose(-3);
    memclose(-7);
    EXPECT_EQ(memopen_write(), -3);
    EXPECT_EQ(memopen_write(), -7);
    // A slot reused as a write stream after a read stream is writable and
    // starts empty, and the other way round.
    uint64_t len = 99;
    EXPECT_EQ(memdata(-7, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(agewrite(-7, "ab", 2), 2);
    memclose(-7);
    EXPECT_EQ(memopen_read(bytes, 1), -7);
    EXPECT_EQ(agewrite(-7, "ab", 2), -1);
    for (int i = 0; i < 8; i++)
        memclose(fds[i]);
}

TEST_F(MemStream, ReadStreamBorrowsAndDeliversInPieces)
{
    const char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    int32_t fd = memopen_read(bytes, sizeof bytes);
    ASSERT_EQ(fd, -2);
    uint64_t len = 0;
    EXPECT_EQ(memdata(fd, &len), reinterpret_cast<const uint8_t *>(bytes));
    EXPECT_EQ(len, 10u);

    char buf[5] = {};
    std::string got;
    for (int64_t want : {4, 4, 2, 0, 0}) {
        int64_t r = ageread(fd, buf, 4);
        EXPECT_EQ(r, want);
        got.append(buf, r > 0 ? r : 0);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(ageread(fd, buf, 0), 0);
    // Reading does not move what memdata reports.
    EXPECT_EQ(memdata(fd, &len), reinterpret_cast<const uint8_t *>(bytes));
    EXPECT_EQ(len, 10u);

    // Writing is refused and changes nothing.
    EXPECT_EQ(agewrite(fd, "zz", 2), -1);
    EXPECT_EQ(memcmp(bytes, "0123456789", 10), 0);
    EXPECT_EQ(memdata(fd, &len), reinterpret_cast<const uint8_t *>(bytes));
    EXPECT_EQ(len, 10u);
    memclose(fd);
    EXPECT_EQ(seen.calls, 0) << "a read stream's bytes are the caller's";
    EXPECT_EQ(memcmp(bytes, "0123456789", 10), 0);

    int32_t empty = memopen_read(nullptr, 0);
    EXPECT_EQ(ageread(empty, buf, 4), 0);
    memclose(empty);
}

TEST_F(MemStream, WriteStreamReadsBackFromTheStart)
{
    int32_t fd = memopen_write();
    uint64_t len = 99;
    EXPECT_EQ(memdata(fd, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(agewrite(fd, "", 0), 0);
    EXPECT_EQ(memdata(fd, &len), nullptr) << "a write of 0 bytes allocates nothing";

    std::string data = randbytes(10000, 1);
    for (size_t at = 0; at < data.size(); at += 777)
        ASSERT_EQ(agewrite(fd, data.data() + at, std::min<size_t>(777, data.size() - at)),
                  static_cast<int64_t>(std::min<size_t>(777, data.size() - at)));
    EXPECT_EQ(memstring(fd), data);

    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(ageread(fd, &back[0], 6000), 6000);
    EXPECT_EQ(ageread(fd, &back[6000], 6000), 4000);
    EXPECT_EQ(ageread(fd, &back[0], 6000), 0);
    back.resize(data.size());
    EXPECT_EQ(back, data);
    // Writing after reading appends; the read position stays.
    EXPECT_EQ(agewrite(fd, "tail", 4), 4);
    char four[4];
    EXPECT_EQ(ageread(fd, four, 4), 4);
    EXPECT_EQ(std::string(four, 4), "tail");
    memclose(fd);
}

TEST_F(MemStream, GrowthSizes)
{
    struct growth {
        std::vector<size_t> writes;
        uint64_t capacity;
        long allocations;
    };
    const growth cases[] = {
        {{1}, 4096, 1},
        {{4096}, 4096, 1},
        {{4097}, 8192, 1},
        {{5000}, 8192, 1},
        {{4096, 1}, 8192, 2},
        {{100000}, 131072, 1},
        {{1, 4095, 1, 8191}, 16384, 3},
        {{65536, 65536, 1}, 262144, 3},
        {{3 << 20, 2 << 20}, 8 << 20, 2},  // into a mapped block of its own
    };
    for (const growth &g : cases) {
        int32_t fd = memopen_write();
        fault_arm(FAULT_ALLOC, 0, 0);  // counts allocations from here
        std::string all;
        for (size_t n : g.writes) {
            std::string part = randbytes(n, n);
            ASSERT_EQ(agewrite(fd, part.data(), n), static_cast<int64_t>(n));
            all += part;
        }
        EXPECT_EQ(fault_calls(FAULT_ALLOC), g.allocations) << g.capacity;
        EXPECT_EQ(memstring(fd), all);
        EXPECT_EQ(closecapacity(fd), g.capacity);
    }

    // One byte at a time up to 1 MiB: 4096 doubled 8 times, 9 allocations.
    int32_t fd = memopen_write();
    fault_arm(FAULT_ALLOC, 0, 0);
    for (int i = 0; i < (1 << 20); i++)
        ASSERT_EQ(agewrite(fd, "z", 1), 1);
    EXPECT_EQ(fault_calls(FAULT_ALLOC), 9);
    EXPECT_EQ(closecapacity(fd), 1u << 20);
}

TEST_F(MemStream, SizeHintSetsTheFirstBlock)
{
    struct hinted {
        uint64_t hint;
        std::vector<size_t> writes;
        uint64_t capacity;
        long allocations;
    };
    const hinted cases[] = {
        {100000, {1, 99999}, 100000, 1},     // one block of exactly the hint
        {100000, {100001}, 131072, 1},       // a first write beyond it: the usual rule
        {100000, {60000, 60000}, 200000, 2}, // growth doubles from the hint
        {0, {1}, 4096, 1},
    };
    for (const hinted &h : cases) {
        int32_t fd = memopen_write();
        ASSERT_EQ(memhint(fd, h.hint), 0);
        fault_arm(FAULT_ALLOC, 0, 0);
        std::string all;
        for (size_t n : h.writes) {
            std::string part = randbytes(n, n);
            ASSERT_EQ(agewrite(fd, part.data(), n), static_cast<int64_t>(n));
            all += part;
        }
        EXPECT_EQ(fault_calls(FAULT_ALLOC), h.allocations) << h.hint;
        EXPECT_EQ(memhint(fd, 1 << 20), -1) << "too late once a block exists";
        EXPECT_EQ(memstring(fd), all);
        EXPECT_EQ(closecapacity(fd), h.capacity);
    }
    // A hinted stream that is never written allocates nothing.
    int32_t fd = memopen_write();
    fault_arm(FAULT_ALLOC, 0, 0);
    ASSERT_EQ(memhint(fd, 1 << 30), 0);
    memclose(fd);
    EXPECT_EQ(fault_calls(FAULT_ALLOC), 0);
    // Only unallocated write streams take a hint.
    char byte = 0;
    int32_t rd = memopen_read(&byte, 1);
    EXPECT_EQ(memhint(rd, 10), -1);
    memclose(rd);
    EXPECT_EQ(memhint(-1, 10), -1);
    EXPECT_EQ(memhint(-10, 10), -1);
}

TEST_F(MemStream, CloseWipesTheWholeBlock)
{
    int32_t fd = memopen_write();
    ASSERT_EQ(agewrite(fd, std::string(5000, 's').data(), 5000), 5000);
    memclose(fd);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.capacity, 8192u);
    EXPECT_TRUE(seen.zero);

    // Closing again, or closing what was never opened, does nothing.
    memclose(fd);
    memclose(-1);
    memclose(-10);
    memclose(0x7fffffff);
    EXPECT_EQ(seen.calls, 1);

    // A write stream that never received a byte has no block.
    fd = memopen_write();
    memclose(fd);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(MemStream, InvalidDescriptorsFailEveryOperation)
{
    char buf[4] = {};
    uint64_t len = 99;
    for (int32_t fd : {-1, -10, -11, INT32_MIN, -2, -9}) {  // -2, -9: closed slots
        EXPECT_EQ(ageread(fd, buf, 4), -1) << fd;
        EXPECT_EQ(agewrite(fd, "ab", 2), -1) << fd;
        EXPECT_EQ(agewrite(fd, "", 0), -1) << fd;
        len = 99;
        EXPECT_EQ(memdata(fd, &len), nullptr) << fd;
        EXPECT_EQ(len, 0u) << fd;
        memclose(fd);
    }
    // A runtime descriptor is not a memory stream.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    len = 99;
    EXPECT_EQ(memdata(p[1], &len), nullptr);
    EXPECT_EQ(len, 0u);
    close(p[0]);
    close(p[1]);
}

TEST_F(MemStream, FailedGrowthLeavesTheStreamAsItWas)
{
    int32_t fd = memopen_write();
    std::string first = randbytes(4000, 4);
    ASSERT_EQ(agewrite(fd, first.data(), first.size()), 4000);

    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    EXPECT_EQ(agewrite(fd, std::string(200, 'x').data(), 200), -1);
    EXPECT_EQ(memstring(fd), first);
    // Within the capacity no allocation is needed.
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    EXPECT_EQ(agewrite(fd, "ab", 2), 2);
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(memstring(fd), first + "ab");

    // A length that would overflow 64 bits is refused before anything.
    EXPECT_EQ(agewrite(fd, "x", UINT64_MAX), -1);
    EXPECT_EQ(agewrite(fd, "x", UINT64_MAX - 4002), -1);  // the capacity cannot double
    EXPECT_EQ(memstring(fd), first + "ab");
    EXPECT_EQ(closecapacity(fd), 4096u);
}

// The payload engine's access in place: a read stream's rest handed over
// (memtake, and bview through a plain record, bytes it holds first), room at
// a write stream's end that counts only once committed (memroom, memcommit,
// bspace and bcommit through a record, which flushes first), and a stream
// over the caller's block, which never grows and stays the caller's.
TEST_F(MemStream, InPlaceReadingAndWriting)
{
    std::string data = randbytes(20000, 6);
    int32_t rd = memopen_read(data.data(), data.size());
    char head[100];
    ASSERT_EQ(ageread(rd, head, sizeof head), 100);
    const uint8_t *p = nullptr;
    EXPECT_EQ(memtake(rd, &p), 19900);
    EXPECT_EQ(p, u8(data) + 100);
    EXPECT_EQ(memtake(rd, &p), 0);
    memclose(rd);
    rd = memopen_read(data.data(), data.size());
    {
        ibhandle ib(rd);
        ib->capture = 0;
        ib->armor = ARMOR_PLAIN;
        ASSERT_EQ(bread(ib.get(), head, 10), 10);  // the record now holds 8182 more
        EXPECT_EQ(bview(ib.get(), &p), 19990);
        EXPECT_EQ(p, u8(data) + 10);
        EXPECT_EQ(bread(ib.get(), head, 1), 0) << "everything counts as read";
    }
    {
        ibhandle ib(rd);  // armor undetermined, capturing: not in place
        EXPECT_EQ(bview(ib.get(), &p), -1);
    }
    int32_t wr = memopen_write();
    EXPECT_EQ(memtake(wr, &p), -1);
    std::unique_ptr<obuf> ob = newobuf(wr, 0);
    ASSERT_EQ(bwrite(ob.get(), "head", 4), 0);  // waits in the record
    uint8_t *room = bspace(ob.get(), 30000);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(memstring(wr), "head") << "flushed first; the room is not written yet";
    memcpy(room, data.data(), 30000 > data.size() ? data.size() : 30000);
    EXPECT_EQ(bcommit(ob.get(), 20000), 0);
    EXPECT_EQ(memstring(wr), "head" + data);
    EXPECT_EQ(memcommit(wr, 1u << 20), -1) << "more than the room";
    memclose(rd);
    memclose(wr);
    ob = newobuf(-1, 1);
    EXPECT_EQ(bspace(ob.get(), 10), nullptr) << "armor is never written in place";
    EXPECT_EQ(errno, EBADF);

    seen = closeseen();
    std::string block(1000, 'b');
    int32_t fd = memopen_into(&block[0], 10);
    ASSERT_EQ(agewrite(fd, "0123456", 7), 7);
    EXPECT_EQ(agewrite(fd, "789", 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(memroom(fd, 4), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    uint8_t *end = memroom(fd, 3);
    ASSERT_EQ(end, reinterpret_cast<uint8_t *>(&block[7]));
    memcpy(end, "789", 3);
    EXPECT_EQ(memcommit(fd, 3), 0);
    memclose(fd);
    EXPECT_EQ(seen.calls, 0) << "the caller's block is neither wiped nor freed";
    EXPECT_EQ(block.substr(0, 11), "0123456789b");
}

TEST_F(MemStream, RuntimeDescriptorsMakeOneSystemCall)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(agewrite(p[1], "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(ageread(p[0], buf, sizeof buf), 5);  // what is there, no waiting for more
    EXPECT_EQ(std::string(buf, 5), "hello");
    close(p[1]);
    EXPECT_EQ(ageread(p[0], buf, sizeof buf), 0);
    close(p[0]);

    // A failing call is -1 with errno from the system, and no message.
    eclear();
    EXPECT_EQ(ageread(p[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(agewrite(p[1], "x", 1), -1);
    EXPECT_EQ(ebuf[0], 0);
    EXPECT_STREQ(eget(), strerror(EBADF));
}

} // namespace
