// Helpers shared by the stream suites: deterministic bytes, armoring a
// byte string through obuf, reading a descriptor to its end through ibuf,
// an independent check of the armored layout, and (when the suite defines
// STREAM_TRICKLE before including this header) a descriptor that moves one
// byte per system call.
#ifndef TARNWELL_STREAM_TESTUTIL_H
#define TARNWELL_STREAM_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "stream/stream.h"
#include "testutil.h"

namespace streamtest {

// Deterministic pseudo-random bytes (splitmix64), seeded per use.
inline std::string randbytes(size_t n, uint64_t seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed += 0x9e3779b97f4a7c15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        out[i] = static_cast<char>(z ^ (z >> 31));
    }
    return out;
}

inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The records are large; tests keep them on the heap.
inline std::unique_ptr<obuf> newobuf(int32_t fd, int32_t armor)
{
    std::unique_ptr<obuf> ob(new obuf);
    memset(ob.get(), 0xa5, sizeof *ob);  // the buffer needs no initialisation
    ob->fd = fd;
    ob->fill = 0;
    ob->armor = armor;
    return ob;
}

struct ibhandle {
    std::unique_ptr<ibuf> ib{new ibuf};
    explicit ibhandle(int32_t fd) { ibinit(ib.get(), fd); }
    ~ibhandle() { ibfree(ib.get()); }
    ibuf *operator->() { return ib.get(); }
    ibuf *get() { return ib.get(); }
};

// The bytes of a write memory stream, or "" when it holds none.
inline std::string memstring(int32_t fd)
{
    uint64_t len = 0;
    uint8_t *p = memdata(fd, &len);
    return p ? std::string(reinterpret_cast<char *>(p), len) : std::string();
}

// Writes an armored file the way the encryption driver does: begin line
// straight to fd, the bytes through obuf in pieces of `piece` bytes (0: one
// call), one bflush, end line straight to fd. False on any failure.
inline bool armorto(int32_t fd, const std::string &data, size_t piece = 0)
{
    if (writeall(fd, armorfirst, 35) != 35)
        return false;
    std::unique_ptr<obuf> ob = newobuf(fd, 1);
    size_t step = piece ? piece : data.size() + 1;
    for (size_t at = 0; at < data.size(); at += step) {
        size_t n = data.size() - at < step ? data.size() - at : step;
        if (bwrite(ob.get(), data.data() + at, n) != 1)
            return false;
    }
    if (bflush(ob.get()) < 0 || ob->fill != 0)
        return false;
    return writeall(fd, armorlast, 33) == 33;
}

// The armored form of data, produced through a write memory stream.
inline std::string armored(const std::string &data, size_t piece = 0)
{
    int32_t fd = memopen_write();
    EXPECT_NE(fd, -1);
    bool ok = armorto(fd, data, piece);
    EXPECT_TRUE(ok);
    std::string out = memstring(fd);
    memclose(fd);
    return out;
}

// Reads fd to its end through a fresh ibuf in pieces of `piece` bytes.
// Returns false on a read failure (the message is then in eget()).
inline bool readall(int32_t fd, std::string *out, size_t piece = 8192, int32_t *armor = nullptr)
{
    ibhandle ib(fd);
    out->clear();
    std::string chunk(piece, '\0');
    for (;;) {
        int64_t r = bread(ib.get(), &chunk[0], piece);
        if (r < 0)
            return false;
        out->append(chunk.data(), static_cast<size_t>(r));
        if (static_cast<size_t>(r) < piece)
            break;
    }
    if (armor)
        *armor = ib->armor;
    return true;
}

// Reads a byte string through a read memory stream and ibuf. Returns false
// on failure.
inline bool readstring(const std::string &in, std::string *out, size_t piece = 8192,
                       int32_t *armor = nullptr)
{
    int32_t fd = memopen_read(in.data(), in.size());
    EXPECT_NE(fd, -1);
    bool ok = readall(fd, out, piece, armor);
    memclose(fd);
    return ok;
}

// Checks text against the armored layout for a binary of n bytes, from the
// format's rules rather than from the encoder: the begin line; lines of 64
// Base64 characters, each ended by "\n"; one last line of 4 to 64
// characters whose length is a multiple of 4 and whose padding matches
// n mod 3; the end line; nothing else. An empty binary has no body line.
inline ::testing::AssertionResult armorlayout(const std::string &text, uint64_t n)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bool isb64[256] = {};
    for (const char *a = alphabet; *a; a++)
        isb64[static_cast<uint8_t>(*a)] = true;

    if (text.compare(0, 35, "-----BEGIN AGE ENCRYPTED FILE-----\n") != 0)
        return ::testing::AssertionFailure() << "no begin line";
    const std::string end = "-----END AGE ENCRYPTED FILE-----\n";
    if (text.size() < 35 + 33 || text.compare(text.size() - 33, 33, end) != 0)
        return ::testing::AssertionFailure() << "no end line at the very end";

    uint64_t chars = (n + 2) / 3 * 4;
    uint64_t lines = (chars + 63) / 64;
    uint64_t lastlen = chars ? (chars - 1) % 64 + 1 : 0;
    uint64_t pad = (3 - n % 3) % 3;
    if (text.size() != 35 + chars + lines + 33)
        return ::testing::AssertionFailure() << "size " << text.size() << " for n = " << n;

    size_t at = 35;
    for (uint64_t line = 0; line < lines; line++) {
        uint64_t want = line + 1 < lines ? 64 : lastlen;
        for (uint64_t i = 0; i < want; i++) {
            uint8_t c = static_cast<uint8_t>(text[at + i]);
            bool padpos = line + 1 == lines && i >= want - pad;
            if (padpos ? c != '=' : !isb64[c])
                return ::testing::AssertionFailure()
                       << "line " << line << " column " << i << " holds " << int(c);
        }
        if (text[at + want] != '\n')
            return ::testing::AssertionFailure() << "line " << line << " not ended by \\n";
        at += want + 1;
    }
    if (at != text.size() - 33)
        return ::testing::AssertionFailure() << "body ends at " << at;
    return ::testing::AssertionSuccess();
}

#ifdef _WIN32
// A temporary file (a real descriptor) holding data, positioned at its
// start, removed when closed.
inline int memfile(const std::string &data)
{
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"tw", 0, name);
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    EXPECT_TRUE(data.empty() || WriteFile(h, data.data(), (DWORD)data.size(), &put, nullptr));
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
}
#else
// A memory file (a real descriptor) holding data, positioned at its start.
inline int memfile(const std::string &data)
{
    int fd = memfd_create("stream-test", 0);
    EXPECT_GE(fd, 0);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        EXPECT_GT(w, 0);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return fd;
}
#endif

// The whole content of a file, or "" when it cannot be read.
inline std::string filecontent(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char block[65536];
    size_t r;
    while ((r = fread(block, 1, sizeof block, f)) > 0)
        out.append(block, r);
    fclose(f);
    return out;
}

} // namespace streamtest

// On Windows the platform layer calls ReadFile and WriteFile, which a
// program cannot take the place of: the one-byte descriptor is POSIX-only.
// Tests made of it alone skip with the reason (TRICKLE_SKIP); tests that
// run it beside other sources leave its cases out (TRICKLE_WORKS 0).
#if defined(STREAM_TRICKLE) && defined(_WIN32)
#define TRICKLE_WORKS 0
#define TRICKLE_SKIP() GTEST_SKIP() << POSIX_ONLY "read(2) and write(2) interposed"
namespace streamtest {
// Never reached: every test that uses them skips first.
inline int tricklefd = -1;
inline long tricklecalls = 0;
inline bool tricklestall = false;
inline int trickleopen(const std::string &) { return -1; }
inline std::string trickleclose() { return ""; }
} // namespace streamtest
#elif defined(STREAM_TRICKLE)
#define TRICKLE_WORKS 1
#define TRICKLE_SKIP() (void)0
// A descriptor that moves at most one byte per read(2) or write(2), so that
// every loop over short counts is exercised deterministically (or, when
// stalled, one whose writes take nothing). The test
// executable's own read and write take the place of the C library's for
// the whole process (the runtime's platform layer calls them by name); every
// other descriptor passes straight through to the system call.
#include <sys/syscall.h>

namespace streamtest {
inline int tricklefd = -1;
inline long tricklecalls = 0;
inline bool tricklestall = false;  // writes on tricklefd take nothing (return 0)

// A memory file holding data, positioned at its start, moving one byte per
// call until closed with trickleclose.
inline int trickleopen(const std::string &data)
{
    int fd = memfile(data);
    tricklefd = fd;
    tricklecalls = 0;
    return fd;
}

// The whole content of the trickle file; closes it.
inline std::string trickleclose()
{
    std::string out;
    char block[4096];
    ssize_t r;
    off_t off = 0;
    while ((r = pread(tricklefd, block, sizeof block, off)) > 0) {
        out.append(block, static_cast<size_t>(r));
        off += r;
    }
    close(tricklefd);
    tricklefd = -1;
    return out;
}
} // namespace streamtest

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    if (fd == streamtest::tricklefd && fd >= 0) {
        streamtest::tricklecalls++;
        if (n > 1)
            n = 1;
    }
    return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    if (fd == streamtest::tricklefd && fd >= 0) {
        streamtest::tricklecalls++;
        if (streamtest::tricklestall)
            return 0;
        if (n > 1)
            n = 1;
    }
    return syscall(SYS_write, fd, buf, n);
}
#endif

#endif
