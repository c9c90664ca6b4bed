// The age v1 payload: the plaintext in chunks of 64 KiB, each sealed with
// ChaCha20-Poly1305 under the payload key and a 12-byte nonce made of an
// 11-byte big-endian chunk counter and a last-chunk flag. There is no length
// field: the last chunk is the one that reaches the end of the input, and
// the flag in its nonce is what makes truncation and extension detectable.
//
// The one-pass functions work in batches of chunks (below), with a heap
// area per batch unless input and output are both in memory; the
// incremental reader and writer keep their chunk in the caller's record.
#include <cerrno>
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
int openchunk(const uint8_t key[32], uint8_t nonce[12], uint8_t *out, const uint8_t *in,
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
const char *flagmismatch(const uint8_t nonce[12], int last)
{
    if (nonce[11] == (uint8_t)last)
        return nullptr;
    return last ? nofinal : trailing;
}

/// Batched engine ///
// plencrypt and pldecrypt move the payload in batches of up to 32 chunks
// (2 MiB). A batch is read whole, its chunks are sealed or opened by a crew
// of threads (chunks are independent: each has its own nonce), and the
// result is released in order by the calling thread. While the crew works
// on one batch, the caller reads the next, and the one before is written
// (by the crew itself, for file output), so that I/O and crypto overlap. A memory-stream input is read in place and
// a memory-stream output written in place: the engine then copies nothing.
//
// The work goes in rounds of up to 16 batches. The crew is started once
// (only when more than one batch is to come: small payloads never start a
// thread) and joined at the end; between rounds, with no job running and
// the workers idle, the caller's hook may report progress or stop the work.
//
// Opening gives exactly what the one-chunk-at-a-time rules give: every
// batch is settled in chunk order, and only the chunks before the first
// failure are released, with the same message.

namespace {

const uint32_t BATCH_MAX = 32, STREAM_BATCH = 4;

#ifdef TARNWELL_TEST_HOOKS
}  // namespace
// Chunks per batch (at most BATCH_MAX) and batches per round, lowered by
// tests to reach every boundary with little data.
uint32_t payload_batch = BATCH_MAX, payload_round = 16;
namespace {
#else
const uint32_t payload_batch = BATCH_MAX, payload_round = 16;
#endif

static_assert(BATCH_MAX * (uint64_t)SEALED_CHUNK_SIZE < (1u << 31), "job lengths fit 32 bits");

struct chunkjob {
    const uint8_t *in;
    uint8_t *out;
    uint32_t len;      // bytes read for the chunk: plaintext, or sealed
    uint8_t last;      // the last-chunk flag its position gives
    uint8_t skip;      // not opened: an empty final chunk after others
    int8_t result;     // opening: 0 under its own flag, 1 under the other, -1 not at all
    uint8_t nonce[12];
};

struct batch {
    chunkjob jobs[BATCH_MAX];
    uint32_t count;
    int final;        // the batch ends the payload: it holds the last chunk
    int stop;         // the chunk counter ran out after the batch's last chunk
    uint64_t outlen;  // output bytes of all its chunks
    uint8_t *area;    // heap block: output room, then input (null when in place)
    uint8_t *in;      // input bytes, when read into the area
    uint8_t *out;     // output room
    const uint8_t *key;
    int open;
    uint64_t release; // output bytes the crew writes (bulk output)
    int written;      // that write's result: 0, or -1 with its errno in writeerr
    int writeerr;
};

// What the crew does with a batch of jobs: the chunks of one batch and,
// first, the bulk write of the batch before it (when there is one).
struct posting {
    batch *crypt;
    batch *write;
    bulkout *bulk;
};

enum { OUT_ROOM, OUT_BULK, OUT_BUFFERED };

struct payload {
    ibuf *in;
    obuf *out;
    int open;            // 1: opening sealed chunks; 0: sealing plaintext
    uint64_t inchunk;    // bytes a full chunk reads
    uint64_t outchunk;   // and writes
    uint32_t chunks;     // chunks per batch
    // Input: in place, or read into the batches' areas with one byte read
    // ahead to tell whether more follows.
    const uint8_t *view;
    uint64_t viewlen, viewpos;
    int viewing;
    int havecarry;
    uint8_t carry;
    // Output: memory-stream room, bulk file writes, or the buffer record
    // (armor).
    int mode;
    uint8_t *room;       // room for the whole output, when known (OUT_ROOM)
    uint64_t roomplaced, committed;
    uint8_t *pending;    // room asked for one batch and not yet committed
    uint64_t pendinglen;
    bulkout bulk;
    uint64_t outpos;     // OUT_BULK: file offset of the next batch placed
    // Progress.
    uint8_t nonce[12];   // of the next chunk planned
    uint64_t planned;    // chunks planned
    uint64_t done;       // plaintext bytes released
    uint64_t plaintotal; // plaintext bytes in all, 0 when unknown
    uint64_t areasize;
    posting post;
    batch b[3];
};

// Output bytes of a chunk that reads len bytes.
uint64_t outbytes(const payload *pl, uint64_t len)
{
    if (!pl->open)
        return len + 16;
    return len >= 16 ? len - 16 : 0;
}

// Output bytes of a payload that reads total bytes: every chunk full but
// the last, which reaches the end (an empty payload is one empty chunk).
uint64_t outtotal(const payload *pl, uint64_t total)
{
    uint64_t chunks = total == 0 ? 1 : (total + pl->inchunk - 1) / pl->inchunk;
    return (chunks - 1) * pl->outchunk + outbytes(pl, total - (chunks - 1) * pl->inchunk);
}

// Makes the pages of the room that the batch will be placed in present
// now, in one call on the caller's thread, rather than have the crew fault
// them in one by one as its writes reach them. Called by fill, as soon as
// the batch is read, while the crew works on the one before (when there is
// one); only whole-output room has a known place that early.
void prefault(const payload *pl, const batch *bt)
{
    if (pl->mode == OUT_ROOM && pl->room)
        sys_prefault(pl->room + pl->roomplaced, bt->outlen);
}

// Reads the next batch's input and plans its chunks: lengths, nonces, the
// last-chunk flag (the chunk that reaches the end of the input), and the
// empty-final-chunk refusal. Returns 0, or -1 on a read failure.
int fill(payload *pl, batch *bt)
{
    const uint64_t want = pl->chunks * pl->inchunk;
    const uint8_t *src;
    uint64_t got;
    int ended;
    if (pl->viewing) {
        uint64_t left = pl->viewlen - pl->viewpos;
        got = left < want ? left : want;
        src = pl->view + pl->viewpos;
        pl->viewpos += got;
        ended = pl->viewpos == pl->viewlen;
    } else {
        uint64_t have = 0;
        if (pl->havecarry)
            bt->in[have++] = pl->carry;
        int64_t r = bread(pl->in, bt->in + have, want + 1 - have);
        if (r < 0)
            return -1;
        got = have + static_cast<uint64_t>(r);
        // The byte after a full batch says that more follows; it starts
        // the next batch.
        ended = got <= want;
        pl->havecarry = !ended;
        if (!ended) {
            pl->carry = bt->in[want];
            got = want;
        }
        src = bt->in;
    }
    uint32_t count = got == 0 ? 1 : static_cast<uint32_t>((got + pl->inchunk - 1) / pl->inchunk);
    bt->stop = 0;
    bt->outlen = 0;
    for (uint32_t i = 0; i < count; i++) {
        chunkjob *j = &bt->jobs[i];
        uint64_t at = i * pl->inchunk;
        j->in = src + at;
        j->len = static_cast<uint32_t>(got - at < pl->inchunk ? got - at : pl->inchunk);
        j->last = ended && i + 1 == count;
        // Only an empty payload may end with a chunk of no plaintext;
        // anywhere else it would let a cut at a chunk boundary pass.
        j->skip = pl->open && j->last && pl->planned > 0 && j->len == 16;
        j->result = -1;
        memcpy(j->nonce, pl->nonce, 12);
        j->nonce[11] = j->last;
        bt->outlen += outbytes(pl, j->len);
        pl->planned++;
        if (nonceinc(pl->nonce) && !j->last) {
            // Every counter used: this chunk is released, then the error.
            count = i + 1;
            bt->stop = 1;
        }
    }
    bt->count = count;
    bt->final = ended || bt->stop;
    prefault(pl, bt);
    return 0;
}

// Where the batch's output goes. Returns 0, or -1 when the room cannot be
// had.
int place(payload *pl, batch *bt)
{
    static uint8_t nothing[16];
    uint8_t *out;
    if (pl->mode == OUT_ROOM && pl->room) {
        out = pl->room + pl->roomplaced;
        pl->roomplaced += bt->outlen;
    } else if (pl->mode == OUT_ROOM) {
        out = bt->outlen ? bspace(pl->out, bt->outlen) : nothing;
        if (!out)
            return -1;
        pl->pending = out;
        pl->pendinglen = bt->outlen;
    } else if (pl->mode == OUT_BULK) {
        // Direct writes take whole blocks from block-aligned memory: the
        // batch starts as far into its block as its offset into the file's.
        out = bt->area + BULK_ALIGN + pl->outpos % BULK_ALIGN;
        pl->outpos += bt->outlen;
    } else {
        out = bt->area;
    }
    bt->out = out;
    for (uint32_t i = 0; i < bt->count; i++)
        bt->jobs[i].out = bt->outlen ? out + i * pl->outchunk : nothing;
    return 0;
}

// One chunk, or the bulk write of a settled batch, on any thread of the
// crew. The write touches only the file, through bulkout; its errno is
// kept for the caller's thread.
void runjob(void *arg, uint32_t i)
{
    posting *p = static_cast<posting *>(arg);
    if (p->write && i == 0) {
        batch *w = p->write;
        w->written = bulkwrite(p->bulk, w->out, w->release) < 0 ? -1 : 0;
        w->writeerr = errno;
        return;
    }
    batch *bt = p->crypt;
    chunkjob *j = &bt->jobs[i - (p->write != nullptr)];
    if (!bt->open) {
        chacha20poly1305ctx ctx;
        chacha20poly1305init(&ctx, bt->key, j->nonce);
        chacha20poly1305write(&ctx, j->out, nullptr, 0, j->in, j->len);
        wipe(&ctx, sizeof ctx);
    } else if (!j->skip) {
        int last = j->last;
        if (openchunk(bt->key, j->nonce, j->out, j->in, j->len, last) == 0)
            j->result = j->nonce[11] != last;
    }
}

// Goes through a finished batch in chunk order: the output bytes of the
// chunks to release, their plaintext bytes in *plain, and in *verdict the
// error that follows them (null when the batch is whole).
uint64_t settle(const payload *pl, const batch *bt, uint64_t *plain, const char **verdict)
{
    uint64_t out = 0;
    *plain = 0;
    *verdict = nullptr;
    for (uint32_t i = 0; i < bt->count; i++) {
        const chunkjob *j = &bt->jobs[i];
        if (!pl->open) {
            out += j->len + 16;
            *plain += j->len;
            continue;
        }
        if (j->skip) {
            *verdict = emptyfinal;
            return out;
        }
        if (j->result < 0) {
            eset(authfail);
            *verdict = ebuf;
            return out;
        }
        out += j->len - 16;
        *plain += j->len - 16;
        if (j->result == 1) {
            // Opened under the other flag: genuine plaintext, released
            // before what follows (or is missing) is refused.
            *verdict = j->last ? nofinal : trailing;
            return out;
        }
    }
    if (bt->stop)
        *verdict = wrapped;
    return out;
}

// Hands n output bytes of the batch on. Returns 0, or -1 (eget()).
int release(payload *pl, batch *bt, uint64_t n)
{
    if (pl->mode == OUT_ROOM) {
        if (n && bcommit(pl->out, n) < 0)
            return -1;
        pl->committed += n;
        if (n == bt->outlen)
            pl->pending = nullptr;
        return 0;
    }
    if (pl->mode == OUT_BULK)
        return bulkwrite(&pl->bulk, bt->out, n) < 0 ? -1 : 0;
    return bwrite(pl->out, bt->out, n) < 0 ? -1 : 0;
}

// Posts the chunks of bt to the crew, after the bulk write of writing
// when that is not null.
void post(payload *pl, crew *c, batch *bt, batch *writing)
{
    pl->post.crypt = bt;
    pl->post.write = writing;
    pl->post.bulk = &pl->bulk;
    crewpost(c, runjob, &pl->post, bt->count + (writing != nullptr));
}

// The rounds. Returns null or the error. Each batch is read while the crew
// works on the one before; it is then settled, and its output released
// while the crew works on the next one. Bulk file output is written by the
// crew itself, ahead of the next batch's chunks, so that reading the batch
// after that overlaps the write as well: three batches take turns, one
// being written, one in the crew, one being read. The crew lives through
// every round; between rounds it has no job, and the hook runs.
const char *rounds(payload *pl, const jobctl *job)
{
    batch *cur = &pl->b[0], *nxt = &pl->b[1], *spare = &pl->b[2];
    // An input that may make its reads wait (a pipe) runs the hook while
    // it waits, which needs the caller's thread alone.
    int threads = job && !bwaits(pl->in) ? job->threads : 1;
    if (fill(pl, cur) < 0)
        return eget();
    crew c;
    crewstart(&c, !cur->final ? threads : 1);
    const char *err = nullptr;
    for (;;) {
        if (place(pl, cur) < 0) {
            err = eget();
            break;
        }
        post(pl, &c, cur, nullptr);
        for (uint32_t n = 1;; n++) {
            int more = !cur->final && n < payload_round;
            const char *readerr = nullptr;
            if (more && fill(pl, nxt) < 0) {
                readerr = eget();
                more = 0;
            }
            crewwait(&c);
            // The write of the batch before comes first in the output.
            if (pl->post.write && pl->post.write->written < 0) {
                errno = pl->post.write->writeerr;
                err = eget();
                break;
            }
            const char *verdict;
            uint64_t plain, bytes = settle(pl, cur, &plain, &verdict);
            int deferred = 0;
            // Memory room is committed before the next batch asks for
            // room, which may move the stream's block; other output goes
            // while the crew works on the next batch.
            if (pl->mode == OUT_ROOM && release(pl, cur, bytes) < 0)
                err = eget();
            if (!err && more && !verdict) {
                if (place(pl, nxt) < 0) {
                    err = eget();
                } else {
                    deferred = pl->mode == OUT_BULK;
                    cur->release = bytes;
                    post(pl, &c, nxt, deferred ? cur : nullptr);
                }
            }
            if (!err && !deferred && pl->mode != OUT_ROOM && release(pl, cur, bytes) < 0)
                err = eget();
            pl->done += plain;
            if (!err)
                err = verdict ? verdict : readerr;
            // Only a batch that went through whole posts the next one.
            if (err || !more)
                break;
            batch *t = deferred ? spare : cur;
            if (deferred)
                spare = cur;
            cur = nxt;
            nxt = t;
        }
        if (err || cur->final)
            break;
        if (jobpoll(job, JOB_PAYLOAD, pl->done, pl->plaintotal)) {
            err = job_interrupted;
            break;
        }
        if (fill(pl, cur) < 0) {
            err = eget();
            break;
        }
    }
    crewstop(&c);
    return err;
}

// Sets up the input, the output and the batches' areas, runs the rounds
// and wipes what held payload bytes.
const char *plrun(ibuf *in, obuf *out, const uint8_t key[32], int open)
{
    payload state;
    payload *pl = &state;
    memset(pl, 0, sizeof *pl);
    pl->in = in;
    pl->out = out;
    pl->open = open;
    pl->inchunk = open ? SEALED_CHUNK_SIZE : CHUNK_SIZE;
    pl->outchunk = open ? CHUNK_SIZE : SEALED_CHUNK_SIZE;
    pl->chunks = payload_batch < 1 ? 1 : payload_batch > BATCH_MAX ? BATCH_MAX : payload_batch;

    const uint8_t *view;
    int64_t total = bview(in, &view);
    if (total >= 0) {
        pl->viewing = 1;
        pl->view = view;
        pl->viewlen = static_cast<uint64_t>(total);
    } else {
        total = bulkin(in);
    }
    // No batch larger than the whole payload. An input of unknown size
    // (a pipe, armor) comes in smaller batches: each one is read whole
    // before any of it goes on, and a pipe may be slow to fill it.
    uint64_t need = total >= 0 ? (static_cast<uint64_t>(total) + pl->inchunk) / pl->inchunk
                               : STREAM_BATCH;
    if (need < pl->chunks)
        pl->chunks = static_cast<uint32_t>(need);
    uint64_t expected = total >= 0 ? outtotal(pl, static_cast<uint64_t>(total)) : 0;
    if (total >= 0)
        pl->plaintotal = open ? expected : static_cast<uint64_t>(total);

    // Outputs in place or in bulk when their size is known; others, and
    // those small enough to wait in ob's buffer until the caller's final
    // flush, through ob.
    const char *err = nullptr;
    pl->mode = OUT_BUFFERED;
    if (!out->armor && total >= 0 && expected >= OBUF_PLAIN)
        pl->mode = out->fd < 0 ? (pl->viewing ? OUT_ROOM : OUT_BUFFERED) : OUT_BULK;
    if (pl->mode == OUT_ROOM) {
        if (!(pl->room = bspace(out, expected)))
            err = eget();
    } else if (pl->mode == OUT_BULK) {
        if (bulkopen(&pl->bulk, out, expected) < 0)
            err = eget();
        pl->outpos = pl->bulk.offset;
    }

    // Each batch's area: output room with a block's slack on either side
    // (direct writes), then the input with its byte read ahead. A payload
    // that is one batch, and small enough (one chunk), uses the stack, as
    // reading it chunk by chunk would.
    uint64_t outarea = pl->mode == OUT_ROOM ? 0 : 2 * BULK_ALIGN + pl->chunks * pl->outchunk;
    uint64_t inarea = pl->viewing ? 0 : pl->chunks * pl->inchunk + 1;
    uint8_t small[2 * BULK_ALIGN + 2 * SEALED_CHUNK_SIZE + 1];
    pl->areasize = outarea + inarea;
    int onstack = total >= 0 && static_cast<uint64_t>(total) <= pl->chunks * pl->inchunk &&
                  pl->areasize <= sizeof small;
    // Bulk output keeps a third batch: the one being written.
    int batches = pl->mode == OUT_BULK ? 3 : 2;
    for (int i = 0; i < batches && !err && pl->areasize; i++) {
        batch *bt = &pl->b[i];
        if (onstack)
            bt->area = i == 0 ? small : nullptr;  // one chunk: one batch
        else if (!(bt->area = static_cast<uint8_t *>(sys_bigalloc(pl->areasize))))
            err = eget();
        else
            sys_prefault(bt->area, pl->areasize);
        if (bt->area)
            bt->in = bt->area + outarea;
    }
    for (batch &bt : pl->b) {
        bt.key = key;
        bt.open = open;
    }
    if (!err)
        err = rounds(pl, in->job);
    // What waits in the carry was released: authenticated plaintext, kept
    // after a later failure as everything released before it is.
    if (pl->mode == OUT_BULK && bulkclose(&pl->bulk, 1) < 0 && !err)
        err = eget();
    // Room written in place but never committed may hold plaintext of
    // chunks after a failure: it is wiped here, so that the output holds
    // nothing beyond what was released.
    if (err && pl->room)
        wipe(pl->room + pl->committed, pl->roomplaced - pl->committed);
    else if (err && pl->pending)
        wipe(pl->pending, pl->pendinglen);
    for (int i = 0; i < 3; i++) {
        if (pl->b[i].area) {
            wipe(pl->b[i].area, pl->areasize);
            if (!onstack)
                sys_bigfree(pl->b[i].area, pl->areasize);
        }
    }
    wipe(pl, sizeof *pl);
    return err;
}

}  // namespace

const char *plencrypt(ibuf *in, obuf *out, const uint8_t key[32])
{
    return plrun(in, out, key, 0);
}

const char *pldecrypt(ibuf *in, obuf *out, const uint8_t key[32])
{
    return plrun(in, out, key, 1);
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

// Makes sure plaintext waits in the buffer: 1, 0 at the end (an empty
// payload included), or -1. Only the final chunk can be empty (a chunk
// shorter than a full one is always the last), so an empty buffer after a
// fetch is the end of the payload, and an empty final chunk after others
// has already been refused by plfetch, as plread would.
static int64_t plready(plreader *pl)
{
    if (pl->avail < 0)
        return -1;
    if (pl->pos == (uint64_t)pl->avail) {
        int end;
        if (plnext(pl, &end) < 0)
            return -1;
        if (end || pl->avail == 0)
            return 0;
    }
    return 1;
}

int64_t plpeek(plreader *pl, uint8_t *c)
{
    int64_t r = plready(pl);
    if (r > 0)
        *c = pl->plain[pl->pos];
    return r;
}

int64_t plview(plreader *pl, const uint8_t **p)
{
    int64_t r = plready(pl);
    if (r <= 0)
        return r;
    *p = pl->plain + pl->pos;
    int64_t n = pl->avail - (int64_t)pl->pos;
    pl->pos = (uint64_t)pl->avail;
    return n;
}

void plfree(plreader *pl) { wipe(pl, sizeof *pl); }

/// Incremental writer ///

void plwinit(plwriter *pw, obuf *out, const uint8_t key[32])
{
    pw->out = out;
    memcpy(pw->key, key, 32);
    memset(pw->nonce, 0, sizeof pw->nonce);
    pw->fill = 0;
    pw->spent = 0;
}

// Seals the chunk buffer with the flag given and writes it. Returns 0, or
// -1 with the writer spent (eget()).
static int plwseal(plwriter *pw, int last)
{
    chacha20poly1305ctx ctx;
    pw->nonce[11] = (uint8_t)last;
    chacha20poly1305init(&ctx, pw->key, pw->nonce);
    chacha20poly1305write(&ctx, pw->chunk, nullptr, 0, pw->chunk, (size_t)pw->fill);
    wipe(&ctx, sizeof ctx);
    // Sealed in place: the buffer now holds ciphertext only.
    int64_t w = bwrite(pw->out, pw->chunk, pw->fill + 16);
    pw->fill = 0;
    if (w < 0) {
        pw->spent = 1;
        return -1;
    }
    if (!last && nonceinc(pw->nonce)) {
        eset(wrapped);
        pw->spent = 1;
        return -1;
    }
    return 0;
}

int64_t plwrite(plwriter *pw, const void *src, uint64_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    if (pw->spent)
        return -1;
    for (uint64_t done = 0; done < n;) {
        // A full chunk is sealed only now that more plaintext follows it:
        // until then it may be the last.
        if (pw->fill == CHUNK_SIZE && plwseal(pw, 0) < 0)
            return -1;
        uint64_t k = CHUNK_SIZE - pw->fill;
        if (k > n - done)
            k = n - done;
        memcpy(pw->chunk + pw->fill, p + done, k);
        pw->fill += k;
        done += k;
    }
    return (int64_t)n;
}

const char *plwfinish(plwriter *pw)
{
    if (pw->spent)
        return eget();
    const char *err = plwseal(pw, 1) < 0 ? eget() : nullptr;
    pw->spent = 1;
    return err;
}

void plwfree(plwriter *pw) { wipe(pw, sizeof *pw); }
