// Bulk output of the payload to a file. Small outputs, and files where the
// file system refuses it, are written through the page cache in batch-sized
// calls, with writeback started every few megabytes so that the final fsync
// finds little left to do. Large outputs go around the page cache
// (O_DIRECT): the kernel neither copies the bytes nor allocates a page for
// each 4 KiB of them, and the data is on its way to the disk when the call
// returns. Direct writes cover whole blocks at block-aligned offsets from
// block-aligned memory; the head of the file up to the first block
// boundary (it shares a block with what was written before) and the last
// partial block go through the page cache.
#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

// Plain writes start writeback whenever this much has been written since.
const uint64_t WRITEBACK_STEP = 16 << 20;

// A failed write: its errno goes to the output record. Returns -1.
int64_t failed(bulkout *bo)
{
    if (bo->syserr)
        *bo->syserr = errno;
    return -1;
}

int64_t plainwrite(bulkout *bo, const uint8_t *p, uint64_t n)
{
    if (writeall(bo->fd, p, n) < 0)
        return failed(bo);
    bo->offset += n;
    if (bo->offset - bo->synced >= WRITEBACK_STEP) {
        sys_writeback(bo->fd, bo->synced, bo->offset - bo->synced);
        bo->synced = bo->offset;
    }
    return static_cast<int64_t>(n);
}

// Direct output stops for good: a file system refused a direct write
// (EINVAL) or wrote part of a block. The n bytes at rest, the file's next
// bytes from offset at on, go through the page cache.
int64_t stopdirect(bulkout *bo, uint64_t at, const uint8_t *rest, uint64_t n)
{
    sys_direct(bo->fd, 0);
    bo->direct = 0;
    bo->offset = at;
    bo->carried = 0;
    return plainwrite(bo, rest, n);
}

}  // namespace

int bulkopen(bulkout *bo, obuf *ob, uint64_t expected)
{
    if (bflush(ob) < 0)
        return -1;
    bo->fd = ob->fd;
    bo->syserr = &ob->syserr;
    bo->carried = 0;
    int64_t at = sys_offset(bo->fd);
    bo->offset = bo->synced = at < 0 ? 0 : static_cast<uint64_t>(at);
    bo->direct = at >= 0 && expected >= BULK_DIRECT_MIN && sys_filesize(bo->fd) >= 0;
    return 0;
}

int64_t bulkwrite(bulkout *bo, uint8_t *p, uint64_t n)
{
    const uint64_t total = n;
    if (bo->direct == 1) {
        // The first block is shared with the bytes before the payload.
        uint64_t lead = (BULK_ALIGN - bo->offset % BULK_ALIGN) % BULK_ALIGN;
        if (lead > n)
            lead = n;
        if (lead && plainwrite(bo, p, lead) < 0)
            return -1;
        p += lead;
        n -= lead;
        if (n == 0)
            return static_cast<int64_t>(total);
        bo->direct = sys_direct(bo->fd, 1) == 0 ? 2 : 0;
    }
    if (bo->direct == 0)
        return plainwrite(bo, p, n) < 0 ? -1 : static_cast<int64_t>(total);

    // The carry goes in front of the new bytes; the file offset is at its
    // start, a block boundary, and so is the address (see bulkwrite).
    uint8_t *start = p - bo->carried;
    memcpy(start, bo->carry, bo->carried);
    const uint64_t at = bo->offset - bo->carried;
    uint64_t all = bo->carried + n, whole = all / BULK_ALIGN * BULK_ALIGN, done = 0;
    while (done < whole) {
        int64_t w = agewrite(bo->fd, start + done, whole - done);
        if (w == 0)
            errno = EIO;
        if ((w < 0 && errno != EINVAL) || w == 0)
            return failed(bo);
        if (w < 0 || (done += static_cast<uint64_t>(w)) % BULK_ALIGN) {
            if (stopdirect(bo, at + done, start + done, all - done) < 0)
                return -1;
            return static_cast<int64_t>(total);
        }
    }
    bo->offset += n;
    bo->carried = all - whole;
    memcpy(bo->carry, start + whole, bo->carried);
    return static_cast<int64_t>(total);
}

int bulkclose(bulkout *bo, int keep)
{
    int r = 0;
    if (bo->direct == 2 && sys_direct(bo->fd, 0) < 0)
        r = static_cast<int>(failed(bo));
    if (r == 0 && keep && bo->carried && writeall(bo->fd, bo->carry, bo->carried) < 0)
        r = static_cast<int>(failed(bo));
    wipe(bo, sizeof *bo);
    return r;
}
