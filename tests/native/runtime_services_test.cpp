// Randomness, temporary files, the rename with and without replacing,
// wiping and overflow-checked reallocation.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime_testutil.h"

TEST(Random, FillsAndRefusesNegativeLength)
{
    uint8_t a[64] = {0}, b[64] = {0};
    ASSERT_EQ(randombuf(a, sizeof a), 1);
    ASSERT_EQ(randombuf(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    uint8_t guard[8];
    memset(guard, 0xAB, sizeof guard);
    EXPECT_EQ(randombuf(guard, -1), 0);
    for (uint8_t g : guard)
        EXPECT_EQ(g, 0xAB);
    EXPECT_EQ(randombuf(nullptr, 0), 1);
    // Larger than one getrandom() call may deliver at once, and not a whole
    // number of getentropy()'s pieces of 256 bytes: the last bytes are
    // filled too.
    std::vector<uint8_t> big((1 << 20) + 3);
    EXPECT_EQ(randombuf(big.data(), (int32_t)big.size()), 1);
    EXPECT_NE(std::vector<uint8_t>(big.end() - 16, big.end()), std::vector<uint8_t>(16, 0));
}

// The random device, read only where getrandom and getentropy are missing:
// a character device read whole, and nothing else. A device that ends
// early, a regular file in its place or a missing one give no bytes.
TEST(Random, DeviceFailsClosed)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "the random device (/dev/urandom); Windows has BCryptGenRandom alone";
#else
    std::vector<uint8_t> a(1000, 0), b(1000, 0);
    ASSERT_EQ(randomdevice(a.data(), a.size(), "/dev/urandom"), 1);
    ASSERT_EQ(randomdevice(b.data(), b.size(), "/dev/urandom"), 1);
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<uint8_t>(a.end() - 16, a.end()), std::vector<uint8_t>(16, 0));
    tempdir dir;
    std::string file = dir.path + "/urandom";
    writefile(file, std::string(1000, 'x'));
    for (const char *path : {"/dev/null", file.c_str(), "/dev/no-such-device"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(randomdevice(a.data(), a.size(), path), 0);
    }
#endif
}

TEST(TempFile, NameModeAndSizeRule)
{
    tempdir dir;
    std::string target = dir.path + "/out.bin";
    size_t n = target.size();
    std::string buf(n + 22, '\0');
    errno = 0;
    EXPECT_EQ(age_open_temp(target.c_str(), &buf[0], n + 21), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    int fd = age_open_temp(target.c_str(), &buf[0], n + 22);
    ASSERT_GE(fd, 0);
    std::string name(buf.c_str());
    ASSERT_EQ(name.size(), n + 21);
    EXPECT_EQ(name.substr(0, n + 5), target + ".age-");
    for (char c : name.substr(n + 5))
        EXPECT_TRUE(strchr("0123456789abcdef", c) != nullptr) << c;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
#ifndef _WIN32
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // Windows files have no mode bits
#endif
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(age_fsync(fd), 0);
    close(fd);
    // Two calls give two different names.
    int fd2 = age_open_temp(target.c_str(), &buf[0], buf.size());
    ASSERT_GE(fd2, 0);
    EXPECT_NE(std::string(buf.c_str()), name);
    close(fd2);
}

TEST(TempFile, MissingDirectoryFailsAtOnce)
{
    tempdir dir;
    std::string target = dir.path + "/missing/out.bin";
    std::string buf(target.size() + 22, '\0');
    fault_arm(FAULT_RANDOM, 0, 0);
    errno = 0;
    EXPECT_EQ(age_open_temp(target.c_str(), &buf[0], buf.size()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fault_calls(FAULT_RANDOM), 1) << "no retry after ENOENT";
}

TEST(TempFile, RandomFailureIsEIO)
{
    tempdir dir;
    std::string target = dir.path + "/t";
    std::string buf(target.size() + 22, '\0');
    fault_arm(FAULT_RANDOM, 1, 0);
    errno = 0;
    EXPECT_EQ(age_open_temp(target.c_str(), &buf[0], buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    fault_arm(FAULT_RANDOM, 0, 0);
    EXPECT_TRUE(dir.files().empty());
}

TEST(TempFile, ExistingNameIsSkipped)
{
    tempdir dir;
    std::string target = dir.path + "/t";
    std::string buf(target.size() + 22, '\0');
    // The first exclusive open reports EEXIST, as for a name that exists:
    // a fresh name is drawn and the second open succeeds.
    fault_arm(FAULT_IO, 1, EEXIST);
    fault_arm(FAULT_RANDOM, 0, 0);
    int fd = age_open_temp(target.c_str(), &buf[0], buf.size());
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(fault_calls(FAULT_RANDOM), 2);
    EXPECT_EQ(fault_calls(FAULT_IO), 2);
    fault_arm(FAULT_IO, 0, 0);
}

TEST(Move, RefusesExistingTargetUnlessReplacing)
{
    for (int allow_renameat2 : {1, 0}) {
        tempdir dir;
        std::string from = dir.path + "/from", to = dir.path + "/to";
        writefile(from, "new");
        writefile(to, "old");
        errno = 0;
        if (allow_renameat2)
            EXPECT_EQ(age_move(from.c_str(), to.c_str(), 0), -1);
        else
            EXPECT_EQ(sys_rename_noreplace(from.c_str(), to.c_str(), 0), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(readfile(from), "new");
        EXPECT_EQ(readfile(to), "old");

        // Without an existing target both forms move the file.
        std::string fresh = dir.path + "/fresh";
        EXPECT_EQ(sys_rename_noreplace(from.c_str(), fresh.c_str(), allow_renameat2), 0);
        EXPECT_EQ(readfile(fresh), "new");
        EXPECT_EQ(readfile(from), "<missing>");
    }
}

TEST(Move, ReplacesWhenAsked)
{
    tempdir dir;
    std::string from = dir.path + "/from", to = dir.path + "/to";
    writefile(from, "new");
    writefile(to, "old");
    EXPECT_EQ(age_move(from.c_str(), to.c_str(), 1), 0);
    EXPECT_EQ(readfile(to), "new");
    EXPECT_EQ(readfile(from), "<missing>");
    // A missing source is an ordinary error.
    errno = 0;
    EXPECT_EQ(age_move(from.c_str(), to.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readfile(to), "new");
}

TEST(Wipe, ZeroesExactlyTheRange)
{
    uint8_t buf[34];
    memset(buf, 0xFF, sizeof buf);
    wipe(buf + 1, 32);
    EXPECT_EQ(buf[0], 0xFF);
    for (int i = 1; i <= 32; i++)
        EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[33], 0xFF);
    wipe(buf, 0);
    EXPECT_EQ(buf[0], 0xFF);
}

TEST(Reallocarr, RefusesOverflow)
{
    void *p = reallocarr(nullptr, 4, 8);
    ASSERT_NE(p, nullptr);
    memset(p, 7, 32);
    eclear();
    EXPECT_EQ(reallocarr(p, size_t(1) << 32, size_t(1) << 32), nullptr);
    EXPECT_STREQ(ebuf, "allocation length overflow");
    EXPECT_EQ(static_cast<uint8_t *>(p)[31], 7);  // still ours
    p = reallocarr(p, 8, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(p)[31], 7);
    sys_free(p);
    eclear();
}

TEST(BigAlloc, AlignedZeroFilledAndCountedAsAllocation)
{
    for (size_t n : {size_t(1), size_t(4096), size_t(3) << 20, (size_t(5) << 20) + 17}) {
        fault_arm(FAULT_ALLOC, 0, 0);
        uint8_t *p = static_cast<uint8_t *>(sys_bigalloc(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(fault_calls(FAULT_ALLOC), 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 << 20), 0u) << n;
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[n - 1], 0);
        memset(p, 0x5A, n);  // the whole block is writable
        sys_bigfree(p, n);
    }
    errno = 0;
    EXPECT_EQ(sys_bigalloc(0), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    EXPECT_EQ(sys_bigalloc(1 << 20), nullptr);
    fault_arm(FAULT_ALLOC, 0, 0);
    sys_bigfree(nullptr, 1);
}

// The kernel lists the mapping that holds a big block with flag "dd". qemu's
// user mode takes madvise advice without passing it on to the kernel.
TEST(BigAlloc, LeftOutOfCoreDumps)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "Linux's MADV_DONTDUMP; Windows has no such mark for a block";
#else
    if (!TW_HAVE_DONTDUMP)
        GTEST_SKIP() << "core-dump flag not checked: no MADV_DONTDUMP in this build";
    if (const char *emulator = getenv("TARNWELL_EMULATOR"))
        GTEST_SKIP() << "core-dump flag not checked under " << emulator
                     << ", which does not pass madvise advice to the kernel";
    const size_t n = size_t(4) << 20;
    void *p = sys_bigalloc(n);
    ASSERT_NE(p, nullptr);
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    std::string smaps = readfile("/proc/self/smaps"), flags;
    bool inside = false;
    for (size_t at = 0; at < smaps.size() && flags.empty();) {
        size_t end = smaps.find('\n', at);
        std::string line = smaps.substr(at, end - at);
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2)
            inside = lo <= addr && addr < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            flags = line;
        at = end == std::string::npos ? smaps.size() : end + 1;
    }
    EXPECT_NE(flags.find(" dd"), std::string::npos) << "VmFlags of the block: " << flags;
    sys_bigfree(p, n);
#endif
}

// Prefaulting makes the whole pages inside the range present and nothing
// else, and leaves what they hold as it was. mincore() tells which pages of
// a fresh mapping (no huge pages asked for) are present.
TEST(Prefault, WholePagesInsideTheRangeOnly)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "Linux's MADV_POPULATE_WRITE; on Windows the advice is none";
#else
    if (!TW_HAVE_POPULATE)
        GTEST_SKIP() << "no MADV_POPULATE_WRITE in this build";
    if (const char *emulator = getenv("TARNWELL_EMULATOR"))
        GTEST_SKIP() << "not checked under " << emulator
                     << ", which does not pass madvise advice to the kernel";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), n = 8 * page;
    uint8_t *p = static_cast<uint8_t *>(
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    if (madvise(p + 7 * page, page, MADV_POPULATE_WRITE) != 0) {
        munmap(p, n);
        GTEST_SKIP() << "this kernel refuses MADV_POPULATE_WRITE (before Linux 5.14)";
    }
    p[5 * page + 1] = 0x5A;
    // From inside page 1 to inside page 4: pages 2 and 3 whole.
    sys_prefault(p + page + 100, 3 * page);
    unsigned char present[8];
    ASSERT_EQ(mincore(p, n, present), 0);
    const int want[8] = {0, 0, 1, 1, 0, 1, 0, 1};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(present[i] & 1, want[i]) << "page " << i;
    EXPECT_EQ(p[5 * page + 1], 0x5A);
    EXPECT_EQ(p[2 * page], 0);
    munmap(p, n);
#endif
}

// Reads at an offset leave the descriptor's own offset where it was, so a
// sequential reader of the same descriptor goes on unaffected; at and past
// the end they give 0, a pipe refuses them (ESPIPE).
TEST(Pread, AtOffsetsWithoutMovingTheDescriptor)
{
    tempdir dir;
    std::string path = dir.path + "/f";
    writefile(path, "0123456789");
    int fd = sys_open_read(path.c_str());
    ASSERT_GE(fd, 0);
    // The bytes sys_pread gives for n at offset, or "<failed>".
    auto at = [fd](uint64_t offset, size_t n) {
        char buf[16] = {0};
        int64_t got = sys_pread(fd, buf, n, offset);
        return got < 0 ? std::string("<failed>") : std::string(buf, static_cast<size_t>(got));
    };
    char buf[4] = {0};
    ASSERT_EQ(sys_read(fd, buf, 3), 3);
    struct { uint64_t offset; size_t n; const char *want; } rows[] = {
        {5, 4, "5678"}, {0, 2, "01"}, {8, 10, "89"}, {10, 4, ""}, {1000, 4, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(at(r.offset, r.n), r.want);
        EXPECT_EQ(sys_offset(fd), 3);
    }
    ASSERT_EQ(sys_read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "345");
    fault_arm(FAULT_IO, 1, EIO);
    EXPECT_EQ(at(0, 4), "<failed>");
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sys_offset(fd), 6);
    sys_close(fd);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    errno = 0;
    EXPECT_EQ(sys_pread(p[0], buf, 3, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    close(p[0]);
    close(p[1]);
}

#if defined(__ELF__)
// Defined by the linker in every dynamically linked ELF program; absent
// (null) in a static one, which has no dynamic symbols to look up.
extern "C" __attribute__((weak)) char _DYNAMIC[];
bool staticprogram() { return _DYNAMIC == nullptr; }
#else
bool staticprogram() { return false; }
#endif

// Functions that the running program or a library it has loaded exports
// are found by name (the host finds R's API so); other names give null.
TEST(Symbol, ExportedFunctionsFoundOthersNull)
{
    if (staticprogram())
        GTEST_SKIP() << "a statically linked program exports no symbols to look up";
    using lenfn = size_t (*)(const char *);
    lenfn len = reinterpret_cast<lenfn>(sys_symbol("strlen"));
    ASSERT_NE(len, nullptr);
    EXPECT_EQ(len("four"), 4u);
    EXPECT_EQ(sys_symbol("tarnwell_no_such_function"), nullptr);
}
