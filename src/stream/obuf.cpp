// Buffered output and the ASCII armor writer. Plain mode batches small
// writes into 8192-byte writes and passes large ones straight through.
// Armored mode turns everything queued into the Base64 body of the armor,
// 64 columns per line, encoding whole blocks of 12288 bytes: a multiple of
// 3 that encodes to exactly 256 full lines, so consecutive blocks join into
// one Base64 text with no padding and no partial group between them.
#include <cerrno>
#include <cstring>

#include "stream/stream.h"

const char armorfirst[36] = "-----BEGIN AGE ENCRYPTED FILE-----\n";
const char armorlast[34] = "-----END AGE ENCRYPTED FILE-----\n";

namespace {

const uint64_t PLAINCAP = OBUF_PLAIN;
const uint64_t ARMORCAP = sizeof(obuf::buf);  // 12288 = 3 * 4096
const uint64_t ARMORLINES = 16640;            // wrapped size of a full block

static_assert(ARMORCAP % 3 == 0 && ARMORCAP / 3 * 4 % 64 == 0,
              "armor blocks must encode to whole lines");

// Encodes and writes what is waiting. Only the last flush of a body may be
// short of a full block; it alone can produce a short line and padding.
int64_t armorflush(obuf *ob)
{
    if (ob->fill == 0)
        return 0;
    char lines[ARMORLINES];
    uint64_t len;
    base64encode(ob->buf, lines, ob->fill, &len, 1);
    ob->fill = 0;
    return bpass(ob, lines, len);
}

} // namespace

int64_t writeall(int32_t fd, const void *buf, uint64_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    while (done < n) {
        int64_t w = agewrite(fd, p + done, n - done);
        if (w == 0)
            errno = EIO;  // no progress, and no reason given
        if (w <= 0)
            return -1;
        done += static_cast<uint64_t>(w);
    }
    return static_cast<int64_t>(n);
}

int64_t bpass(obuf *ob, const void *buf, uint64_t n)
{
    int64_t w = writeall(ob->fd, buf, n);
    if (w < 0 && ob->fd >= 0)
        ob->syserr = errno;
    return w;
}

int64_t bflush(obuf *ob)
{
    if (ob->armor)
        return armorflush(ob);
    if (ob->fill == 0)
        return 0;
    uint64_t len = ob->fill;
    ob->fill = 0;
    return bpass(ob, ob->buf, len);
}

int64_t bwrite(obuf *ob, const void *buf, uint64_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    if (ob->armor) {
        while (n > 0) {
            uint64_t take = ARMORCAP - ob->fill;
            if (take > n)
                take = n;
            memcpy(ob->buf + ob->fill, p, take);
            ob->fill += take;
            p += take;
            n -= take;
            if (ob->fill == ARMORCAP && armorflush(ob) < 0)
                return -1;
        }
        return 1;
    }

    uint64_t room = PLAINCAP - ob->fill;
    uint64_t take = n < room ? n : room;
    if (take > 0)
        memcpy(ob->buf + ob->fill, p, take);
    ob->fill += take;
    if (n < room)
        return 0;
    // The buffer is exactly full: send it, then the rest straight through.
    if (bflush(ob) < 0)
        return -1;
    return bpass(ob, p + room, n - room);
}

uint8_t *bspace(obuf *ob, uint64_t n)
{
    if (ob->armor || ob->fd >= 0) {
        errno = EBADF;
        return nullptr;
    }
    if (bflush(ob) < 0)
        return nullptr;
    return memroom(ob->fd, n);
}

int64_t bcommit(obuf *ob, uint64_t n) { return memcommit(ob->fd, n); }
