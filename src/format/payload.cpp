// The age v1 payload: the plaintext in chunks of 64 KiB, each sealed with
// ChaCha20-Poly1305 under the payload key and a 12-byte nonce made of an
// 11-byte big-endian chunk counter and a last-chunk flag. There is no length
// field: the last chunk is the one that reaches the end of the input, and
// the flag in its nonce is what makes truncation and extension detectable.
//
// Chunk buffers live in automatic storage or in the caller's plreader;
// nothing here allocates.
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

static const char authfail[] = "failed to decrypt and authenticate payload";
static const char emptyfinal[] = "format error: final chunk is empty";
static const char wrapped[] = "payload is too long; chunk counter wrapped";
static const char trailing[] = "format error: data after the final chunk";
static const char nofinal[] = "format error: payload ends without a final chunk";

// Adds one to the 11-byte big-endian counter in nonce[0..10]. Returns 1
// when the carry leaves byte 0, that is when all counters are used up.
static int nonceinc(uint8_t nonce[12])
{
    for (int i = 10; i >= 0; i--)
        if (++nonce[i] != 0)
            return 0;
    return 1;
}

// Reads up to want bytes of the next chunk into buf and applies the
// last-chunk rule: the chunk is the last one when the input has already
// ended or no byte follows it. Returns the count with *last set, or -1 on a
// read failure (eget() gives the reason).
static int64_t readchunk(ibuf *in, uint8_t *buf, uint64_t want, int *last)
{
    int64_t n = bread(in, buf, want);
    if (n < 0)
        return -1;
    uint8_t c;
    int64_t r = in->eof ? 0 : bpeek(in, &c);
    if (r < 0)
        return -1;
    *last = r == 0;
    return n;
}

// Opens a sealed chunk of n bytes from in to out (which may equal in) with
// the last-chunk flag the chunk's position gives (last). A full chunk whose
// flag disagrees with its position still authenticates under the other
// flag, and is tried with it: such a chunk is genuine plaintext that the
// caller releases before it refuses what comes after (data after a final
// chunk) or what is missing (the final chunk). Returns 0 with nonce[11]
// the flag the chunk opened under, or -1 when neither flag opens it.
static int openchunk(const uint8_t key[32], uint8_t nonce[12], uint8_t *out, const uint8_t *in,
                     int64_t n, int last)
{
    chacha20poly1305ctx ctx;
    int r = -1;
    for (int flag = last, tries = n == SEALED_CHUNK_SIZE ? 2 : 1; tries > 0; tries--, flag ^= 1) {
        nonce[11] = (uint8_t)flag;
        // A failed open leaves out untouched, so the second try sees the
        // sealed bytes again even in place.
        chacha20poly1305init(&ctx, key, nonce);
        r = chacha20poly1305read(&ctx, out, nullptr, 0, in, (size_t)n);
        if (r == 0)
            break;
    }
    wipe(&ctx, sizeof ctx);
    if (r != 0)
        nonce[11] = (uint8_t)last;
    return r == 0 ? 0 : -1;
}

// The error that follows a chunk that opened under the other flag than its
// position gave (see openchunk), or null.
static const char *flagmismatch(const uint8_t nonce[12], int last)
{
    if (nonce[11] == (uint8_t)last)
        return nullptr;
    return last ? nofinal : trailing;
}

const char *plencrypt(ibuf *in, obuf *out, const uint8_t key[32])
{
    // Sealed in place: the plaintext is read into the front of the buffer
    // and the AEAD appends the tag.
    uint8_t chunk[SEALED_CHUNK_SIZE];
    uint8_t nonce[12] = {0};
    chacha20poly1305ctx ctx;
    const char *err = nullptr;

    for (;;) {
        int last;
        int64_t n = readchunk(in, chunk, CHUNK_SIZE, &last);
        if (n < 0) {
            err = eget();
            break;
        }
        nonce[11] = (uint8_t)last;
        chacha20poly1305init(&ctx, key, nonce);
        chacha20poly1305write(&ctx, chunk, nullptr, 0, chunk, (size_t)n);
        wipe(&ctx, sizeof ctx);
        if (bwrite(out, chunk, (uint64_t)n + 16) == -1) {
            err = eget();
            break;
        }
        if (nonceinc(nonce) && !last) {
            err = wrapped;
            break;
        }
        if (last)
            break;
    }
    wipe(chunk, sizeof chunk);
    return err;
}

const char *pldecrypt(ibuf *in, obuf *out, const uint8_t key[32])
{
    uint8_t chunk[SEALED_CHUNK_SIZE];
    uint8_t nonce[12] = {0};
    const char *err = nullptr;
    int64_t chunks = 0;

    for (;;) {
        int last;
        int64_t n = readchunk(in, chunk, SEALED_CHUNK_SIZE, &last);
        if (n < 0) {
            err = eget();
            break;
        }
        // Only an empty payload may end with a chunk of no plaintext;
        // anywhere else it would let a cut at a chunk boundary pass.
        if (last && chunks > 0 && n == 16) {
            err = emptyfinal;
            break;
        }
        // Opened in place; a chunk shorter than a tag, or no chunk at all
        // where one was due, fails here too.
        if (openchunk(key, nonce, chunk, chunk, n, last) != 0) {
            eset(authfail);
            err = ebuf;
            break;
        }
        if (bwrite(out, chunk, (uint64_t)n - 16) == -1) {
            err = eget();
            break;
        }
        if ((err = flagmismatch(nonce, last)))
            break;
        if (nonceinc(nonce) && !last) {
            err = wrapped;
            break;
        }
        chunks++;
        if (last)
            break;
    }
    wipe(chunk, sizeof chunk);
    return err;
}

/// Incremental reader ///

int plinit(plreader *pl, ibuf *in, const uint8_t key[32])
{
    pl->in = in;
    memcpy(pl->key, key, 32);
    memset(pl->nonce, 0, sizeof pl->nonce);
    pl->pos = 0;
    pl->avail = 0;
    pl->chunks = 0;
    pl->pending = nullptr;
    return 0;
}

// Marks the reader spent: every later call returns -1 without reading.
static int64_t plfail(plreader *pl, const char *msg)
{
    if (msg)
        eset(msg);
    pl->avail = -1;
    pl->pos = 0;
    return -1;
}

// Reads and opens the next chunk into the plaintext buffer, exactly as
// pldecrypt does. Returns 0, or -1 with the reader spent.
// The chunk's plaintext is delivered first when it opened under the other
// flag than its position gave; the error that follows waits in pending.
static int64_t plfetch(plreader *pl)
{
    pl->pos = 0;
    pl->avail = 0;
    int last;
    int64_t n = readchunk(pl->in, pl->sealed, SEALED_CHUNK_SIZE, &last);
    if (n < 0)
        return plfail(pl, nullptr);
    if (last && pl->chunks > 0 && n == 16)
        return plfail(pl, emptyfinal);
    // Only "any chunk before this one" matters; saturate instead of
    // overflowing on a payload of more than 2^31 chunks.
    if (pl->chunks < INT32_MAX)
        pl->chunks++;
    if (openchunk(pl->key, pl->nonce, pl->plain, pl->sealed, n, last) != 0)
        return plfail(pl, authfail);
    pl->avail = n - 16;
    pl->pending = flagmismatch(pl->nonce, last);
    if (nonceinc(pl->nonce))
        return plfail(pl, "nonce overflow");
    return 0;
}

// The buffer is exhausted: the end of the payload (0), the error a chunk
// left pending (-1), or the next chunk fetched (0 from plfetch, marked by
// avail, or -1).
static int64_t plnext(plreader *pl, int *end)
{
    *end = 0;
    if (pl->pending)
        return plfail(pl, pl->pending);
    if (pl->nonce[11]) {
        *end = 1;  // the final chunk has been delivered
        return 0;
    }
    return plfetch(pl);
}

int64_t plread(plreader *pl, void *dst, uint64_t n)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    if (n == 0)
        return 0;
    if (pl->avail < 0)
        return -1;
    uint64_t done = 0;
    while (done < n) {
        if (pl->pos == (uint64_t)pl->avail) {
            int end;
            if (plnext(pl, &end) < 0)
                return -1;
            if (end)
                return 0;
            continue;
        }
        uint64_t k = (uint64_t)pl->avail - pl->pos;
        if (k > n - done)
            k = n - done;
        memcpy(p + done, pl->plain + pl->pos, k);
        pl->pos += k;
        done += k;
    }
    return (int64_t)n;
}

int64_t plpeek(plreader *pl, uint8_t *c)
{
    if (pl->avail < 0)
        return -1;
    // Only the final chunk can be empty (a chunk shorter than a full one
    // is always the last), so an empty buffer after a fetch is the end of
    // the payload, and an empty final chunk after others has already been
    // refused by plfetch, as plread would.
    if (pl->pos == (uint64_t)pl->avail) {
        int end;
        if (plnext(pl, &end) < 0)
            return -1;
        if (end || pl->avail == 0)
            return 0;
    }
    *c = pl->plain[pl->pos];
    return 1;
}

void plfree(plreader *pl) { wipe(pl, sizeof *pl); }
