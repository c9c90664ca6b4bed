// Buffered input with one byte of look-ahead, armor detection and decoding,
// and header capture. The armor reader accepts exactly the layout the armor
// writer produces: the begin line at the very start, lines of 64 Base64
// characters ended by "\n", at most one shorter last line (a multiple of 4,
// padding included), the end line, and nothing after it.
#include <cstring>

#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

const uint64_t DELIVERCAP = 8192;      // bytes 0..8191 of buf: delivered bytes
const uint64_t STAGING = DELIVERCAP;   // bytes 8192..: one decoded chunk
const uint64_t ARMORCHUNK = 126 * 65;  // 8190: whole 65-byte lines only
const uint64_t BEGINLEN = 35;
const uint64_t ENDLEN = 33;
const uint64_t CAPFIRST = 512;

static_assert(ARMORCHUNK * 3 / 4 + 1 <= sizeof(ibuf::buf) - STAGING,
              "a decoded chunk must fit the staging area");

const char ARMORERROR[] = "armor format error";
const char LENOVERFLOW[] = "allocation length overflow";

// Reads until n bytes have arrived or the source ends. Returns the count,
// or -1 when a read fails.
int64_t readfull(int32_t fd, uint8_t *p, uint64_t n)
{
    uint64_t got = 0;
    while (got < n) {
        int64_t r = ageread(fd, p + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

int64_t armorerror()
{
    eset(ARMORERROR);
    return -1;
}

// Appends consumed bytes to the header capture. A failure is recorded once
// and stops the capture without disturbing reading; recstop reports it.
// capfail points at a constant or at the text eget() gave at that moment,
// never at memory this record owns.
void capappend(ibuf *ib, const uint8_t *p, uint64_t count)
{
    if (ib->capfail || count == 0)
        return;
    if (ib->capcap == 0) {
        ib->caparea = static_cast<uint8_t *>(sys_malloc(CAPFIRST));
        if (!ib->caparea) {
            ib->capfail = eget();
            return;
        }
        ib->capcap = CAPFIRST;
    }
    uint64_t need;
    if (__builtin_add_overflow(ib->caplen, count, &need)) {
        ib->capfail = LENOVERFLOW;
        return;
    }
    if (need > ib->capcap) {
        uint64_t cap = ib->capcap;
        while (cap < need) {
            if (cap >> 63) {
                ib->capfail = LENOVERFLOW;
                return;
            }
            cap *= 2;
        }
        // Header bytes only, so the released block needs no wiping.
        uint8_t *area = static_cast<uint8_t *>(sys_realloc(ib->caparea, cap));
        if (!area) {
            ib->capfail = eget();
            return;
        }
        ib->caparea = area;
        ib->capcap = cap;
    }
    memcpy(ib->caparea + ib->caplen, p, count);
    ib->caplen = need;
}

// Reads the first 35 bytes and decides between armored and plain input.
// Only an exact begin line at the very start counts; it is consumed and
// neither delivered nor captured. Returns 0, or -1 when the source fails.
int64_t detect(ibuf *ib)
{
    int64_t got = readfull(ib->fd, ib->buf, BEGINLEN);
    if (got < 0)
        return -1;
    if (static_cast<uint64_t>(got) < BEGINLEN)
        ib->eof = 1;  // a read returned 0
    ib->pos = 0;
    ib->fill = static_cast<uint64_t>(got);
    if (ib->fill == BEGINLEN && memcmp(ib->buf, armorfirst, BEGINLEN) == 0) {
        ib->armor = ARMOR_ARMORED;
        ib->fill = 0;
    } else {
        ib->armor = ARMOR_PLAIN;
    }
    return 0;
}

// Fills buf[0..8191] with decoded bytes. Returns the count, 0 once all
// armored data has been delivered, or -1 (source failure, or armor format
// error with the message set).
int64_t armorrefill(ibuf *ib)
{
    uint8_t *staging = ib->buf + STAGING;
    uint64_t put = 0;
    for (;;) {
        while (ib->decpos < ib->deccount) {
            uint64_t take = ib->deccount - ib->decpos;
            if (take > DELIVERCAP - put)
                take = DELIVERCAP - put;
            memcpy(ib->buf + put, staging + ib->decpos, take);
            ib->decpos += take;
            put += take;
            if (put == DELIVERCAP)
                return static_cast<int64_t>(put);
        }
        ib->decpos = ib->deccount = 0;
        // Once the end line has been read nothing more is taken from the
        // source, even if it has grown since.
        if (ib->endline == static_cast<int32_t>(ENDLEN))
            return static_cast<int64_t>(put);

        // 8190 is a multiple of 65, so a well-formed chunk starts at a line
        // start and decodes by itself.
        uint8_t chunk[ARMORCHUNK];
        int64_t got = readfull(ib->fd, chunk, ARMORCHUNK);
        if (got < 0)
            return -1;
        if (got == 0)
            return armorerror();  // the text stopped before its end line
        uint64_t n = static_cast<uint64_t>(got);

        // The end line, whole at the chunk's end or split by its boundary
        // (the longest tail that is a prefix of it). "-" is not a Base64
        // character, so a well-formed body never ends in such a prefix.
        uint64_t k = 0;
        if (n >= ENDLEN && memcmp(chunk + n - ENDLEN, armorlast, ENDLEN) == 0) {
            k = ENDLEN;
        } else {
            for (k = n < ENDLEN - 1 ? n : ENDLEN - 1; k > 0; k--)
                if (memcmp(chunk + n - k, armorlast, k) == 0)
                    break;
        }
        uint64_t declen;
        if (!base64decode(reinterpret_cast<const char *>(chunk), staging, n - k, &declen, 1))
            return armorerror();
        ib->deccount = declen;
        // A chunk of 126 full lines without padding may be followed by more
        // body text. Any other chunk without the end line holds the body's
        // last line (padded, or the source ended early): the end line must
        // come next, or padding could stand in the middle of the body.
        if (k == 0 && declen == ARMORCHUNK / 65 * 48)
            continue;

        if (k < ENDLEN) {
            // The rest of a split end line, or the whole of it (k = 0).
            uint8_t rest[ENDLEN];
            int64_t r = readfull(ib->fd, rest, ENDLEN - k);
            if (r < 0)
                return -1;
            if (static_cast<uint64_t>(r) != ENDLEN - k || memcmp(rest, armorlast + k, ENDLEN - k))
                return armorerror();
        }
        // Nothing may follow the end line, not even a newline.
        uint8_t extra;
        int64_t r = ageread(ib->fd, &extra, 1);
        if (r < 0)
            return -1;
        if (r > 0)
            return armorerror();
        ib->endline = static_cast<int32_t>(ENDLEN);
    }
}

// The next batch of bytes into buf[0..]: the count, 0 at the end, or -1.
int64_t refill(ibuf *ib)
{
    if (ib->armor == ARMOR_ARMORED)
        return armorrefill(ib);
    return ageread(ib->fd, ib->buf, DELIVERCAP);
}

// The buffer is exhausted: captures the bytes consumed from it (only now,
// just before it is reused, so a header that fits one buffer is copied
// once), then refills it. Returns the bytes now waiting, 0 at the end of
// the input, or -1.
int64_t advance(ibuf *ib)
{
    if (ib->capture && ib->pos > 0)
        capappend(ib, ib->buf, ib->pos);
    ib->pos = ib->fill = 0;
    if (ib->eof)
        return 0;
    int64_t r = refill(ib);
    if (r < 0)
        return -1;
    if (r == 0)
        ib->eof = 1;
    ib->fill = static_cast<uint64_t>(r);
    return r;
}

} // namespace

void ibinit(ibuf *ib, int32_t fd)
{
    ib->fd = fd;
    ib->eof = 0;
    ib->armor = ARMOR_UNKNOWN;
    ib->capture = 1;
    ib->capfail = nullptr;
    ib->pos = ib->fill = 0;
    ib->decpos = ib->deccount = 0;
    ib->endline = 0;
    ib->caparea = nullptr;
    ib->caplen = ib->capcap = 0;
}

void ibfree(ibuf *ib)
{
    if (ib->capcap != 0) {
        wipe(ib->caparea, ib->capcap);
        sys_free(ib->caparea);
    }
    wipe(ib, sizeof *ib);
}

int64_t bread(ibuf *ib, void *buf, uint64_t n)
{
    if (ib->armor == ARMOR_UNKNOWN && detect(ib) < 0)
        return -1;
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < n) {
        if (ib->pos < ib->fill) {
            uint64_t take = ib->fill - ib->pos;
            if (take > n - done)
                take = n - done;
            memcpy(out + done, ib->buf + ib->pos, take);
            ib->pos += take;
            done += take;
            continue;
        }
        int64_t r = advance(ib);
        if (r <= 0)
            return r < 0 ? -1 : static_cast<int64_t>(done);
    }
    return static_cast<int64_t>(n);
}

int64_t bpeek(ibuf *ib, uint8_t *c)
{
    if (ib->armor == ARMOR_UNKNOWN && detect(ib) < 0)
        return -1;
    if (ib->pos < ib->fill) {
        *c = ib->buf[ib->pos];
        return 1;
    }
    if (ib->eof)
        return 0;
    int64_t r = advance(ib);
    if (r <= 0)
        return r;
    *c = ib->buf[0];
    return 1;
}

const uint8_t *recstop(ibuf *ib, uint64_t *length)
{
    int32_t wason = ib->capture;
    ib->capture = 0;
    // Bytes consumed since the last refill still sit in the buffer. A
    // second call adds nothing: those bytes were not read under capture.
    if (wason)
        capappend(ib, ib->buf, ib->pos);
    if (ib->capfail) {
        // capfail may be ebuf itself (eget gave it); copying it onto itself
        // would be an overlapping copy, and the text is in place already.
        if (ib->capfail != ebuf)
            eset(ib->capfail);
        return nullptr;
    }
    if (ib->caplen == 0) {
        *length = 0;
        return ib->buf;
    }
    *length = ib->caplen;
    return ib->caparea;
}
