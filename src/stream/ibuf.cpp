// Buffered input with one byte of look-ahead, armor detection and decoding,
// and header capture. The armor reader accepts what the age format allows
// around and within the block and nothing else: whitespace before the begin
// line, lines ended by "\n" or "\r\n", lines of 64 Base64 characters with at
// most one shorter (or padded) last line, the end line with or without its
// line end, and whitespace after it. Blank lines, whitespace within or at
// the end of a line, anything but whitespace around the block and
// non-canonical Base64 are refused.
#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

const uint64_t DELIVERCAP = sizeof(ibuf::buf);
const uint64_t RAWCAP = sizeof(ibuf::raw);
const uint64_t LINECHARS = 64;             // Base64 characters in a full line
const uint64_t LINEMAX = LINECHARS + 2;    // with "\r\n"
const uint64_t LINEBYTES = LINECHARS / 4 * 3;
const uint64_t BEGINTEXT = 34;             // the begin line without "\n"
const uint64_t ENDTEXT = 32;               // the end line without "\n"
const uint64_t CAPFIRST = 512;

static_assert(RAWCAP >= LINEMAX, "a whole line must fit the armored text buffer");

// Armored phases, kept in ibuf::phase.
enum { PHASE_BEGIN = 0, PHASE_BODY = 1, PHASE_LAST = 2, PHASE_DONE = 3 };

const char ARMORERROR[] = "armor format error";
const char LENOVERFLOW[] = "allocation length overflow";

int64_t armorerror()
{
    eset(ARMORERROR);
    return -1;
}

// Whitespace around an armored block (RFC 7468: space, TAB, CR, LF, VT, FF).
bool isspace7468(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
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

// One read from the source, the only way this file reads it: a source
// that may make it wait is waited on with the record's hook (agereadwait),
// and a failure of the system is kept in syserr.
int64_t srcread(ibuf *ib, void *buf, uint64_t n)
{
    int64_t r = bwaits(ib) ? agereadwait(ib->fd, buf, n, ib->job) : ageread(ib->fd, buf, n);
    if (r < 0 && ib->fd >= 0 && errno != EINTR)
        ib->syserr = errno;
    return r;
}

// Decides between armored and plain input from the first byte, with one
// source read. A binary age file starts with its version line, so input
// whose first byte is whitespace or "-" can only be meant as armor: it is
// read as armor, and a begin line that is not exact is an armor format
// error rather than bytes for the header reader. Returns 0, or -1 when the
// source fails.
int64_t detect(ibuf *ib)
{
    int64_t got = srcread(ib, ib->buf, DELIVERCAP);
    if (got < 0)
        return -1;
    ib->pos = 0;
    ib->fill = static_cast<uint64_t>(got);
    if (got == 0) {
        ib->eof = 1;
        ib->armor = ARMOR_PLAIN;
    } else if (ib->buf[0] == '-' || isspace7468(ib->buf[0])) {
        ib->armor = ARMOR_ARMORED;
        memcpy(ib->raw, ib->buf, ib->fill);
        ib->rawpos = 0;
        ib->rawfill = ib->fill;
        ib->fill = 0;
    } else {
        ib->armor = ARMOR_PLAIN;
    }
    return 0;
}

// Reads more armored text after what raw holds, moving the unread rest to
// its start first. Returns the count, 0 once the source has ended, or -1.
int64_t rawmore(ibuf *ib)
{
    if (ib->rawend)
        return 0;
    uint64_t rest = ib->rawfill - ib->rawpos;
    memmove(ib->raw, ib->raw + ib->rawpos, rest);
    ib->rawpos = 0;
    ib->rawfill = rest;
    int64_t got = srcread(ib, ib->raw + rest, RAWCAP - rest);
    if (got < 0)
        return -1;
    if (got == 0)
        ib->rawend = 1;
    ib->rawfill += static_cast<uint64_t>(got);
    return got;
}

// Skips whitespace up to the next other byte, or to the end of the source.
// Returns 1 when a byte other than whitespace waits at rawpos, 0 at the
// end, -1 when the source fails.
int64_t skipspace(ibuf *ib)
{
    for (;;) {
        while (ib->rawpos < ib->rawfill) {
            if (!isspace7468(ib->raw[ib->rawpos]))
                return 1;
            ib->rawpos++;
        }
        int64_t got = rawmore(ib);
        if (got <= 0)
            return got;
    }
}

// The next line of armored text, without its "\n" and one "\r" before it:
// *line points into raw (valid until the next source read), *len is its
// length, *ended is 1 when a "\n" closed it and 0 when the source ended
// first. Returns 1, 0 when nothing is left, or -1 (source failure, or an
// armor format error for a line longer than any the format has).
int64_t nextline(ibuf *ib, const uint8_t **line, uint64_t *len, int *ended)
{
    for (;;) {
        uint64_t avail = ib->rawfill - ib->rawpos;
        const uint8_t *start = ib->raw + ib->rawpos;
        const uint8_t *nl =
            static_cast<const uint8_t *>(memchr(start, '\n', avail < LINEMAX ? avail : LINEMAX));
        if (nl || avail >= LINEMAX || ib->rawend) {
            if (!nl && avail >= LINEMAX)
                return armorerror();
            if (!nl && avail == 0)
                return 0;
            uint64_t n = nl ? static_cast<uint64_t>(nl - start) : avail;
            ib->rawpos += nl ? n + 1 : n;
            *ended = nl != nullptr;
            if (n > 0 && start[n - 1] == '\r')
                n--;
            *line = start;
            *len = n;
            return 1;
        }
        if (rawmore(ib) < 0)
            return -1;
    }
}

// After the end line: only whitespace may follow, up to the end of the
// source. Returns 0, or -1 (source failure or armor format error).
int64_t armortrailer(ibuf *ib)
{
    int64_t r = skipspace(ib);
    if (r < 0)
        return -1;
    if (r > 0)
        return armorerror();
    ib->phase = PHASE_DONE;
    return 0;
}

// Whitespace, then the begin line, ended by "\n" or "\r\n". Returns 0 or -1.
int64_t armorbegin(ibuf *ib)
{
    const uint8_t *line;
    uint64_t len;
    int ended;
    int64_t r = skipspace(ib);
    if (r <= 0)
        return r < 0 ? -1 : armorerror();
    r = nextline(ib, &line, &len, &ended);
    if (r < 0)
        return -1;
    if (r == 0 || !ended || len != BEGINTEXT || memcmp(line, armorfirst, BEGINTEXT) != 0)
        return armorerror();
    ib->phase = PHASE_BODY;
    return 0;
}

// Decodes one body line of len characters into out. Every line is a whole
// number of 4-character groups; "=" padding may end a line, and that line
// (like any shorter than 64 characters) must be the last. Returns the byte
// count, or -1 for an armor format error.
int64_t armorbodyline(ibuf *ib, const uint8_t *line, uint64_t len, uint8_t *out)
{
    if (ib->phase == PHASE_LAST || len == 0 || len > LINECHARS || len % 4 != 0)
        return armorerror();
    uint64_t data = len;
    while (data > len - 2 && line[data - 1] == '=')
        data--;
    // The unpadded decoder refuses any other "=", a dangling character and
    // spare bits that are not zero, so only canonical text gets through.
    uint64_t n;
    if (!base64decode(reinterpret_cast<const char *>(line), out, data, &n, 0))
        return armorerror();
    if (len < LINECHARS || data < len)
        ib->phase = PHASE_LAST;
    return static_cast<int64_t>(n);
}

// Fills buf with decoded bytes, line by line. Returns the count, 0 once all
// armored data has been delivered, or -1 (source failure, or armor format
// error with the message set).
int64_t armorrefill(ibuf *ib)
{
    if (ib->phase == PHASE_BEGIN && armorbegin(ib) < 0)
        return -1;
    uint64_t put = 0;
    while (ib->phase != PHASE_DONE && put + LINEBYTES <= DELIVERCAP) {
        const uint8_t *line;
        uint64_t len;
        int ended;
        int64_t r = nextline(ib, &line, &len, &ended);
        if (r < 0)
            return -1;
        if (r == 0)
            return armorerror();  // the text stopped before its end line
        if (len == ENDTEXT && memcmp(line, armorlast, ENDTEXT) == 0) {
            // The end line, and whitespace at most after it.
            if (armortrailer(ib) < 0)
                return -1;
            break;
        }
        // A body line must end with a line end: the end line has to follow.
        if (!ended)
            return armorerror();
        int64_t n = armorbodyline(ib, line, len, ib->buf + put);
        if (n < 0)
            return -1;
        put += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(put);
}

// The next batch of bytes into buf[0..]: the count, 0 at the end, or -1.
int64_t refill(ibuf *ib)
{
    if (ib->armor == ARMOR_ARMORED)
        return armorrefill(ib);
    return srcread(ib, ib->buf, DELIVERCAP);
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
    ib->rawpos = ib->rawfill = 0;
    ib->rawend = 0;
    ib->phase = PHASE_BEGIN;
    ib->caparea = nullptr;
    ib->caplen = ib->capcap = 0;
    ib->job = nullptr;
    ib->waits = -1;
    ib->syserr = 0;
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
        if (ib->armor == ARMOR_PLAIN && !ib->capture && n - done >= DELIVERCAP) {
            // A request as large as the buffer: straight from the source,
            // as refills would deliver it, without passing through buf.
            ib->pos = ib->fill = 0;
            int64_t r = ib->eof ? 0 : srcread(ib, out + done, n - done);
            if (r < 0)
                return -1;
            if (r == 0) {
                ib->eof = 1;
                return static_cast<int64_t>(done);
            }
            done += static_cast<uint64_t>(r);
            continue;
        }
        int64_t r = advance(ib);
        if (r <= 0)
            return r < 0 ? -1 : static_cast<int64_t>(done);
    }
    return static_cast<int64_t>(n);
}

int64_t bulkin(ibuf *ib)
{
    if (ib->armor != ARMOR_PLAIN || ib->fd < 0)
        return -1;
    int64_t size = sys_filesize(ib->fd), at = sys_offset(ib->fd);
    if (size < 0 || at < 0)
        return -1;
    sys_readonce(ib->fd);
    uint64_t after = size > at ? static_cast<uint64_t>(size - at) : 0;
    return static_cast<int64_t>(after + (ib->fill - ib->pos));
}

int bwaits(ibuf *ib)
{
    if (ib->waits < 0)
        ib->waits = ib->fd >= 0 && sys_filesize(ib->fd) < 0;
    return ib->waits;
}

int64_t bview(ibuf *ib, const uint8_t **p)
{
    if (ib->armor != ARMOR_PLAIN || ib->capture)
        return -1;
    const uint8_t *rest;
    int64_t n = memtake(ib->fd, &rest);
    if (n < 0)
        return -1;
    // In plain mode the buffer holds the source's bytes as read, so the
    // ones not yet delivered lie just before the stream's read position.
    uint64_t held = ib->fill - ib->pos;
    *p = rest - held;
    ib->pos = ib->fill;
    ib->eof = 1;
    return n + static_cast<int64_t>(held);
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
