// The parts of the platform layer that are the same on every system: fault
// injection (test builds), the heap, and temporary names.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/layer.h"
#include "runtime/runtime.h"

/// Fault injection ///

#ifdef TARNWELL_FAULTS
namespace {
// Atomic: the payload engine's bulk writes run on worker threads.
struct faultstate {
    std::atomic<long> countdown;  // fail when it reaches 0 after a decrement; <= 0 disarmed
    std::atomic<long> calls;
    std::atomic<int> err;
};
faultstate faults[3];
}  // namespace

void fault_arm(int cls, long n, int err)
{
    faults[cls].countdown = n;
    faults[cls].calls = 0;
    faults[cls].err = err;
}

long fault_calls(int cls) { return faults[cls].calls; }

bool fault_take(int cls)
{
    faultstate &f = faults[cls];
    f.calls++;
    if (f.countdown > 0 && f.countdown.fetch_sub(1) == 1) {
        errno = f.err;
        return true;
    }
    return false;
}
#endif

/// Heap ///

void *sys_malloc(size_t n)
{
    if (FAULT(FAULT_ALLOC))
        return nullptr;
    return malloc(n);
}

void *sys_realloc(void *ptr, size_t n)
{
    if (FAULT(FAULT_ALLOC))
        return nullptr;
    return realloc(ptr, n);
}

void sys_free(void *ptr) { free(ptr); }

/// Temporary names ///

// Writes target + ".age-" + 16 hex digits of fresh randomness into buf,
// which holds strlen(target) + 22 bytes. Returns 0, or -1 with errno EIO.
static int tempname(const char *target, size_t n, char *buf)
{
    static const char hex[] = "0123456789abcdef";
    uint8_t r[8];
    if (!randombuf(r, sizeof r)) {
        errno = EIO;
        return -1;
    }
    memcpy(buf, target, n);
    memcpy(buf + n, ".age-", 5);
    for (int i = 0; i < 8; i++) {
        buf[n + 5 + 2 * i] = hex[r[i] >> 4];
        buf[n + 6 + 2 * i] = hex[r[i] & 15];
    }
    buf[n + 21] = 0;
    return 0;
}

int withtempname(const char *target, char *buf, size_t size,
                 int (*make)(const char *name, int arg), int arg)
{
    size_t n = strlen(target);
    if (size < n + 22) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 16; attempt++) {
        if (tempname(target, n, buf) < 0)
            return -1;
        int r = make(buf, arg);
        if (r >= 0)
            return r;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int istempname(const char *name, const char *base, size_t n)
{
    if (strncmp(name, base, n) != 0 || strncmp(name + n, ".age-", 5) != 0 ||
        strlen(name + n + 5) != 16)
        return 0;
    for (const char *p = name + n + 5; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return 0;
    return 1;
}
