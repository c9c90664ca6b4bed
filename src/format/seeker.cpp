// Random access to the payload of a binary age file. The chunk layout is
// fixed by the format (every chunk but the last holds 64 KiB of plaintext
// and 16 bytes of tag), so a plaintext offset names its chunk, and the
// chunk's place in the file and its nonce follow from its index. What the
// layout cannot say is where the payload really ends: a file cut at a
// chunk boundary has the same shape as a shorter one. The last-chunk flag
// in the nonce settles it, so the size is trusted only once the last chunk
// has opened with that flag.
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

static const char authfail[] = "failed to decrypt and authenticate payload";
static const char emptyfinal[] = "format error: final chunk is empty";
static const uint64_t NONE = UINT64_MAX;

const char *psinit(plseeker *ps, int32_t fd, uint64_t start, uint64_t end, const uint8_t key[32])
{
    memset(ps, 0, sizeof *ps);
    if (end < start)
        return "payload starts past the end of the file";
    uint64_t length = end - start;
    ps->fd = fd;
    memcpy(ps->key, key, 32);
    ps->start = start;
    // An empty payload region is one chunk that cannot open.
    ps->chunks = length == 0 ? 1 : (length + SEALED_CHUNK_SIZE - 1) / SEALED_CHUNK_SIZE;
    ps->lastlen = length - (ps->chunks - 1) * SEALED_CHUNK_SIZE;
    ps->loaded = NONE;
    ps->size = -1;
    return nullptr;
}

int64_t psstart(ibuf *in)
{
    uint64_t headerlen;
    if (!recstop(in, &headerlen))
        return -1;
    // The MAC line: " " + 43 Base64 characters + "\n".
    return static_cast<int64_t>(headerlen + 45 + PAYLOAD_NONCE_SIZE);
}

void psseek(plseeker *ps, uint64_t pos) { ps->pos = pos; }

// Reads and opens chunk i into ps->chunk, unless it is there already.
// Returns 0, or -1 with the message in ebuf (nothing held then).
static int load(plseeker *ps, uint64_t i)
{
    if (ps->loaded == i)
        return 0;
    ps->loaded = NONE;
    ps->after = nullptr;
    int last = i + 1 == ps->chunks;
    uint64_t len = last ? ps->lastlen : static_cast<uint64_t>(SEALED_CHUNK_SIZE);
    // Only an empty payload may end with a chunk of no plaintext: anywhere
    // else it would let a cut at a chunk boundary pass.
    if (last && ps->chunks > 1 && len == 16) {
        eset(emptyfinal);
        return -1;
    }
    uint64_t got = 0, at = ps->start + i * SEALED_CHUNK_SIZE;
    while (got < len) {
        int64_t r = sys_pread(ps->fd, ps->chunk + got, len - got, at + got);
        if (r < 0) {
            esys("failed to read the payload");
            return -1;
        }
        if (r == 0)
            break;  // the file shrank since its size was taken: fails below
        got += static_cast<uint64_t>(r);
    }
    // The 11-byte big-endian counter; a 64-bit index fills its last 8.
    uint8_t nonce[12] = {0};
    for (int b = 0; b < 8; b++)
        nonce[10 - b] = static_cast<uint8_t>(i >> (8 * b));
    if (got < len || openchunk(ps->key, nonce, ps->chunk, ps->chunk, static_cast<int64_t>(got),
                               last) != 0) {
        wipe(ps->chunk, sizeof ps->chunk);
        eset(authfail);
        return -1;
    }
    ps->loaded = i;
    ps->avail = got - 16;
    ps->after = flagmismatch(nonce, last);
    if (last && !ps->after)
        ps->size = static_cast<int64_t>(i * CHUNK_SIZE + ps->avail);
    return 0;
}

int64_t pssize(plseeker *ps)
{
    if (ps->size >= 0)
        return ps->size;
    if (load(ps, ps->chunks - 1) < 0)
        return -1;
    if (ps->after) {
        eset(ps->after);
        return -1;
    }
    return ps->size;
}

int64_t psview(plseeker *ps, const uint8_t **p)
{
    uint64_t i = ps->pos / CHUNK_SIZE, off = ps->pos % CHUNK_SIZE;
    // Going on from the end of a chunk that opened as the last, although
    // more follows it: the refusal it carries comes first.
    if (off == 0 && i > 0 && ps->loaded == i - 1 && ps->after) {
        eset(ps->after);
        return -1;
    }
    if (i >= ps->chunks)
        return pssize(ps) < 0 ? -1 : 0;
    if (load(ps, i) < 0)
        return -1;
    if (off >= ps->avail) {
        // Only the last chunk is short: this is the end, unless that chunk
        // did not open as the last.
        if (ps->after) {
            eset(ps->after);
            return -1;
        }
        return 0;
    }
    *p = ps->chunk + off;
    uint64_t n = ps->avail - off;
    ps->pos += n;
    return static_cast<int64_t>(n);
}

int64_t psread(plseeker *ps, void *dst, uint64_t n)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint64_t done = 0;
    while (done < n) {
        uint64_t at = ps->pos;
        const uint8_t *p;
        int64_t got = psview(ps, &p);
        if (got < 0)
            return done > 0 ? static_cast<int64_t>(done) : -1;
        if (got == 0)
            break;
        uint64_t k = static_cast<uint64_t>(got) < n - done ? static_cast<uint64_t>(got) : n - done;
        memcpy(out + done, p, k);
        done += k;
        // What was viewed beyond the request stays unread.
        ps->pos = at + k;
    }
    return static_cast<int64_t>(done);
}

void psfree(plseeker *ps) { wipe(ps, sizeof *ps); }
