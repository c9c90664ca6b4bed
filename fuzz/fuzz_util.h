// Shared pieces of the fuzz targets: the library's streams over the
// fuzzer's bytes, and a failure that libFuzzer records as a crash.
#ifndef TARNWELL_FUZZ_UTIL_H
#define TARNWELL_FUZZ_UTIL_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace fz {

using bytes = std::vector<uint8_t>;

// A broken property: say which and abort, so that libFuzzer keeps the input.
#define FZ_CHECK(cond, what)                                                          \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "property violated: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

// A read memory stream over the caller's bytes; aborts when no slot is free,
// which would mean an earlier run leaked one.
inline int32_t openread(const uint8_t *p, size_t n)
{
    int32_t fd = memopen_read(n ? p : reinterpret_cast<const uint8_t *>(""), n);
    FZ_CHECK(fd != -1, "a memory-stream slot is free");
    return fd;
}

inline int32_t openwrite()
{
    int32_t fd = memopen_write();
    FZ_CHECK(fd != -1, "a memory-stream slot is free");
    return fd;
}

// The bytes written to a write stream so far.
inline bytes contents(int32_t fd)
{
    uint64_t n = 0;
    uint8_t *p = memdata(fd, &n);
    return p ? bytes(p, p + n) : bytes();
}

// The age file of n bytes at p, to r or (when passphrase is non-null) to
// the passphrase at workfactor; armored when armor is set. Aborts when
// encryption fails.
inline bytes seal(const void *p, size_t n, const recipientset *r, const char *passphrase,
                  int32_t workfactor, int armor)
{
    int32_t rfd = openread(static_cast<const uint8_t *>(p), n);
    int32_t wfd = openwrite();
    static ibuf in;
    static obuf out;
    ibinit(&in, rfd);
    in.capture = 0;
    in.armor = ARMOR_PLAIN;
    out.fd = wfd;
    out.fill = 0;
    out.armor = armor;
    const char *err = encipher(&in, &out, r, passphrase, workfactor);
    FZ_CHECK(!err, "encryption to memory succeeds");
    bytes file = contents(wfd);
    wipe(&out, sizeof out);
    ibfree(&in);
    memclose(rfd);
    memclose(wfd);
    return file;
}

inline bool startswith(const bytes &b, const void *prefix, size_t n)
{
    return b.size() >= n && memcmp(b.data(), prefix, n) == 0;
}

inline bool isprefix(const bytes &a, const bytes &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Every message the engine returns is a terminated text of at most 511
// characters (a constant or ebuf).
inline void checkmessage(const char *msg)
{
    if (msg)
        FZ_CHECK(strnlen(msg, 512) < 512, "message is terminated");
}

} // namespace fz

#endif
