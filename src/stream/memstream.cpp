// Descriptors and memory streams. A descriptor >= 0 is a file descriptor
// of the system; -2 .. -9 name the eight slots of the process-wide
// memory-stream table, which lets the engine read a caller's buffer in
// place and write into a growing heap block through the same two calls.
// The table has no lock: every caller runs on the R interpreter's thread.
#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"
#include "stream/stream.h"

#ifdef TARNWELL_TEST_HOOKS
void (*memclose_observer)(const uint8_t *block, uint64_t capacity) = nullptr;
#endif

namespace {

struct memstream {
    int32_t inuse;
    int32_t writable;  // 1: write stream owning data; 0: read stream borrowing it
    uint8_t *data;
    uint64_t length;
    uint64_t capacity; // heap block size of a write stream; 0 for a read stream
    uint64_t pos;      // next byte ageread delivers
    uint64_t hint;     // size of the first block, when larger than needed
    int32_t borrowed;  // 1: a write stream over the caller's block, never grown or freed
};

const int32_t MEMSLOTS = 8;
const uint64_t MEMFIRSTBLOCK = 4096;

memstream memtable[MEMSLOTS];

// Blocks from this size on are mappings of their own, backed by huge pages
// where the kernel allows: a fresh block is touched page by page as it
// fills, and 4 KiB page faults would dominate the cost of large outputs.
const uint64_t MEMBIGBLOCK = 4 << 20;

uint8_t *blockalloc(uint64_t cap)
{
    void *p = cap >= MEMBIGBLOCK ? sys_bigalloc(cap) : sys_malloc(cap);
    return static_cast<uint8_t *>(p);
}

void blockfree(uint8_t *block, uint64_t cap)
{
    if (cap >= MEMBIGBLOCK)
        sys_bigfree(block, cap);
    else
        sys_free(block);
}

// The open stream a descriptor names, or null for -1, anything below -9,
// a file descriptor or a free slot.
memstream *memslot(int32_t fd)
{
    if (fd > -2 || fd < -1 - MEMSLOTS)
        return nullptr;
    memstream *s = &memtable[-2 - fd];
    return s->inuse ? s : nullptr;
}

// Takes the lowest free slot. Returns its descriptor, or -1.
int32_t memalloc()
{
    for (int32_t i = 0; i < MEMSLOTS; i++) {
        memstream *s = &memtable[i];
        if (!s->inuse) {
            s->inuse = 1;
            s->writable = 0;
            s->data = nullptr;
            s->length = s->capacity = s->pos = s->hint = 0;
            s->borrowed = 0;
            return -2 - i;
        }
    }
    return -1;
}

// Grows a write stream's block to hold needed bytes: 4096 (or the size
// hint) to start, then doubling. The block may hold plaintext, so it is
// moved by hand and the old one wiped before it is released, rather than
// left behind by realloc. Returns 0, or -1 with the stream unchanged.
int growblock(memstream *s, uint64_t needed)
{
    if (s->borrowed) {
        errno = ENOSPC;  // the caller's block is all there is
        return -1;
    }
    uint64_t cap = s->capacity ? s->capacity : MEMFIRSTBLOCK;
    if (!s->capacity && s->hint >= needed)
        cap = s->hint;
    while (cap < needed) {
        if (cap >> 63)
            return -1;
        cap *= 2;
    }
    uint8_t *block = blockalloc(cap);
    if (!block)
        return -1;
    if (s->data) {
        memcpy(block, s->data, s->length);
        wipe(s->data, s->capacity);
        blockfree(s->data, s->capacity);
    }
    s->data = block;
    s->capacity = cap;
    return 0;
}

} // namespace

int32_t memopen_read(const void *bytes, uint64_t length)
{
    int32_t fd = memalloc();
    if (fd == -1)
        return -1;
    memstream *s = &memtable[-2 - fd];
    s->data = static_cast<uint8_t *>(const_cast<void *>(bytes));
    s->length = length;
    return fd;
}

int32_t memopen_write()
{
    int32_t fd = memalloc();
    if (fd == -1)
        return -1;
    memtable[-2 - fd].writable = 1;
    return fd;
}

int32_t memopen_into(void *block, uint64_t capacity)
{
    int32_t fd = memalloc();
    if (fd == -1)
        return -1;
    memstream *s = &memtable[-2 - fd];
    s->writable = 1;
    s->borrowed = 1;
    s->data = static_cast<uint8_t *>(block);
    s->capacity = capacity;
    return fd;
}

int memhint(int32_t fd, uint64_t n)
{
    memstream *s = memslot(fd);
    if (!s || !s->writable || s->capacity)
        return -1;
    s->hint = n;
    return 0;
}

uint8_t *memdata(int32_t fd, uint64_t *length)
{
    memstream *s = memslot(fd);
    if (!s || !s->data) {
        *length = 0;
        return nullptr;
    }
    *length = s->length;
    return s->data;
}

void memclose(int32_t fd)
{
    memstream *s = memslot(fd);
    if (!s)
        return;
    if (s->writable && s->data && !s->borrowed) {
        wipe(s->data, s->capacity);
#ifdef TARNWELL_TEST_HOOKS
        if (memclose_observer)
            memclose_observer(s->data, s->capacity);
#endif
        blockfree(s->data, s->capacity);
    }
    s->inuse = 0;
    s->data = nullptr;
    s->length = s->capacity = s->pos = s->hint = 0;
    s->borrowed = 0;
}

int64_t memtake(int32_t fd, const uint8_t **p)
{
    memstream *s = memslot(fd);
    if (!s || s->writable)
        return -1;
    uint64_t n = s->length - s->pos;
    *p = s->data + s->pos;
    s->pos = s->length;
    return static_cast<int64_t>(n);
}

uint8_t *memroom(int32_t fd, uint64_t n)
{
    memstream *s = memslot(fd);
    if (!s || !s->writable) {
        errno = EBADF;
        return nullptr;
    }
    uint64_t needed;
    if (__builtin_add_overflow(s->length, n, &needed)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (s->capacity < needed && growblock(s, needed) < 0)
        return nullptr;
    return s->data + s->length;
}

int memcommit(int32_t fd, uint64_t n)
{
    memstream *s = memslot(fd);
    if (!s || !s->writable || s->capacity - s->length < n)
        return -1;
    s->length += n;
    return 0;
}

int64_t ageread(int32_t fd, void *buf, uint64_t n)
{
    if (fd >= 0)
        return sys_read(fd, buf, n);
    memstream *s = memslot(fd);
    if (!s)
        return -1;
    // The writable flag is not consulted: a write stream reads back its
    // own bytes from the start.
    uint64_t avail = s->length - s->pos;
    if (avail == 0)
        return 0;
    uint64_t take = n < avail ? n : avail;
    if (take > 0)
        memcpy(buf, s->data + s->pos, take);
    s->pos += take;
    return static_cast<int64_t>(take);
}

int64_t agereadwait(int32_t fd, void *buf, uint64_t n, const jobctl *job)
{
    while (fd >= 0) {
        int r = sys_wait_read(fd, WAIT_SLICE_MS);
        if (r < 0)
            return -1;
        if (r > 0)
            break;
        if (jobpoll(job, JOB_WAIT, 0, 0)) {
            eset(job_interrupted);
            errno = EINTR;
            return -1;
        }
    }
    return ageread(fd, buf, n);
}

int64_t agewrite(int32_t fd, const void *buf, uint64_t n)
{
    if (fd >= 0)
        return sys_write(fd, buf, n);
    memstream *s = memslot(fd);
    if (!s || !s->writable)
        return -1;
    uint64_t needed;
    if (__builtin_add_overflow(s->length, n, &needed))
        return -1;
    if (n == 0)
        return 0;
    if (s->capacity < needed && growblock(s, needed) < 0)
        return -1;
    memcpy(s->data + s->length, buf, n);
    s->length = needed;
    return static_cast<int64_t>(n);
}
