// Bulk file output: the file holds exactly the bytes given, whatever came
// before through the output record, wherever the batches start within a
// block and however long they are, through the page cache and around it
// (O_DIRECT, for outputs from BULK_DIRECT_MIN on); a full file system is
// reported with the system's reason.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime_testutil.h"
#include "stream/stream.h"
#include "stream_testutil.h"

using streamtest::newobuf;
using streamtest::randbytes;

namespace {

// Writes head through the record, then data in batches of the given sizes
// (in turn) through bulkout, each placed as bulkwrite asks: at an address
// congruent to the output offset, with a block of scratch before it.
// Returns 0, or -1 at the first failure. *direct: whether direct output
// was in use at any time.
int bulkfile(int fd, const std::string &head, const std::string &data,
             const std::vector<size_t> &batches, int *direct)
{
    const size_t most = 3 << 20;
    size_t areasize = 2 * BULK_ALIGN + most;
    uint8_t *area = static_cast<uint8_t *>(sys_bigalloc(areasize));
    std::unique_ptr<obuf> ob = newobuf(fd, 0);
    int status = -1;
    *direct = 0;
    if (bwrite(ob.get(), head.data(), head.size()) >= 0) {
        bulkout bo;
        if (bulkopen(&bo, ob.get(), data.size()) == 0) {
            status = 0;
            for (size_t at = 0, i = 0; at < data.size() && status == 0; i++) {
                size_t n = std::min(batches[i % batches.size()], data.size() - at);
                uint8_t *p = area + BULK_ALIGN + bo.offset % BULK_ALIGN;
                memcpy(p, data.data() + at, n);
                status = bulkwrite(&bo, p, n) == static_cast<int64_t>(n) ? 0 : -1;
                *direct |= bo.direct == 2;
                at += n;
            }
            if (bulkclose(&bo, status == 0) < 0)
                status = -1;
        }
    }
    sys_bigfree(area, areasize);
    return status;
}

TEST(Bulk, FileHoldsTheBytesWrittenWhateverTheBatches)
{
    tempdir dir;
    std::string data = randbytes(BULK_DIRECT_MIN + 300000, 3);
    struct run {
        size_t head;
        std::vector<size_t> batches;
    } runs[] = {
        {0, {1 << 20}},
        {200, {2097664}},                 // 32 sealed chunks
        {4095, {4096, 1, 70000, 4097}},   // smaller than a block, and odd
        {4096, {2 << 20, 3}},
        {5000, {3 << 20}},
    };
    bool sawdirect = false;
    for (const run &r : runs) {
        SCOPED_TRACE(::testing::Message() << "head " << r.head << ", first batch "
                                          << r.batches[0]);
        std::string path = dir.path + "/out";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
        ASSERT_GE(fd, 0);
        std::string head = randbytes(r.head, 4);
        int direct;
        EXPECT_EQ(bulkfile(fd, head, data, r.batches, &direct), 0) << strerror(errno);
        sawdirect |= direct != 0;
        close(fd);
        EXPECT_TRUE(readfile(path) == head + data);
    }
    // Small outputs never go around the page cache.
    std::string path = dir.path + "/small";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    int direct;
    EXPECT_EQ(bulkfile(fd, "abc", data.substr(0, 100000), {4096}, &direct), 0);
    EXPECT_EQ(direct, 0);
    close(fd);
    EXPECT_EQ(readfile(path), "abc" + data.substr(0, 100000));
    if (!sawdirect)
        printf("note: the file system under %s refused direct output\n", dir.path.c_str());
}

// A small tmpfs: the first write that meets the full device fails with
// ENOSPC, direct output or not.
TEST(Bulk, FullFileSystemFailsWithItsReason)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "a small tmpfs mount";
#else
    tempdir dir;
    std::string mnt = dir.path + "/small";
    mkdir(mnt.c_str(), 0700);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << ")";
    std::string data = randbytes(BULK_DIRECT_MIN + 1, 5);
    int fd = open((mnt + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    int direct;
    errno = 0;
    EXPECT_EQ(bulkfile(fd, "head", data, {1 << 20}, &direct), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    umount2(mnt.c_str(), MNT_DETACH);
#endif
}

}  // namespace
