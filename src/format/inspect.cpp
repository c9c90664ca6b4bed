// Inspection: the header parsed as the decryption driver parses it, but
// with no identity tried, and the sizes of what follows it. Nothing here
// holds a key.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

static_assert(MAX_STANZAS == 1024, "the message names the limit");

namespace {

// Bytes consumed since the capture began: those captured so far and those
// taken from the current buffer (as the header reader counts them).
uint64_t consumed(const ibuf *in) { return in->caplen + in->pos; }

// What the armor reader leaves in ebuf for malformed armor.
const char ARMOR_ERROR[] = "armor format error";

// 1 when err is the source's own failure (the system's text for errno)
// rather than a fault of the bytes read.
int sourcefailed(const char *err)
{
    return ebuf[0] == 0 && errno != 0 && strcmp(err, strerror(errno)) == 0;
}

}  // namespace

const char *inspectheader(ibuf *in, headerview *h, stanzaview *views, uint32_t room,
                          int *syserr)
{
    h->armored = 0;
    h->count = 0;
    h->size = 0;
    *syserr = 0;

    // Each element starts at a known byte; its number names it in a
    // failure. 0 is the version line, count + 1 a stanza (or "---"), and
    // MAX_STANZAS + 2 the MAC line.
    char element[32] = "version line";
    uint64_t start = 0;
    stanza st;
    int end = 0;
    eclear();
    errno = 0;
    const char *err = getversion(in);
    while (!err && !end) {
        start = consumed(in);
        snprintf(element, sizeof element, "stanza %u", h->count + 1);
        eclear();
        errno = 0;
        if ((err = getstanza(in, &st, &end)) || end)
            break;
        if (h->count == MAX_STANZAS) {
            err = "more than 1024 stanzas";
            break;
        }
        if (h->count < room) {
            stanzaview *v = &views[h->count];
            v->kind = st.kind;
            v->workfactor = st.kind == STANZA_SCRYPT ? st.scrypt.workfactor : 0;
            v->typelen = st.typelen;
            memcpy(v->type, st.type, sizeof v->type);
        }
        h->count++;
    }
    h->armored = in->armor == ARMOR_ARMORED;
    uint8_t mac[32];
    if (!err) {
        start = consumed(in) - 3;
        snprintf(element, sizeof element, "MAC line");
        eclear();
        errno = 0;
        err = getmac(in, mac);
    }
    if (!err) {
        uint64_t caplen = 0;
        if (!recstop(in, &caplen)) {
            *syserr = 1;
            return eget();
        }
        h->size = caplen;  // the MAC line was read under the capture too
        return nullptr;
    }
    if (sourcefailed(err)) {
        *syserr = 1;
        uint64_t ignored;
        recstop(in, &ignored);
        return err;
    }
    // err may be ebuf itself ("armor format error", "header is too large"),
    // which recstop may overwrite. The captured bytes give the failing
    // element's line.
    char why[128];
    snprintf(why, sizeof why, "%s", err);
    uint64_t caplen = 0;
    const uint8_t *header = recstop(in, &caplen);
    // Armor is decoded a batch of lines ahead of the header reader, so an
    // armor error has no place in the header.
    if (h->armored && strcmp(why, ARMOR_ERROR) == 0) {
        eset(ARMOR_ERROR);
        return ebuf;
    }
    if (!header || start > caplen)
        return efmt("damaged header: %s (byte %llu): %s", element, (unsigned long long)start, why);
    uint64_t line = 1;
    for (uint64_t i = 0; i < start; i++)
        line += header[i] == '\n';
    return efmt("damaged header: %s (line %llu, byte %llu): %s", element,
                (unsigned long long)line, (unsigned long long)start, why);
}

int64_t readcount(ibuf *in)
{
    uint8_t scratch[8192];
    int64_t total = 0, r;
    uint32_t reads = 0;
    while ((r = bread(in, scratch, sizeof scratch)) > 0) {
        total += r;
        // The caller's hook every 2 MiB.
        if (++reads % 256 == 0 && jobpoll(in->job, JOB_COUNT, static_cast<uint64_t>(total), 0)) {
            eset(job_interrupted);
            return -1;
        }
    }
    return r < 0 ? -1 : total;
}

int64_t payloadplain(uint64_t n)
{
    if (n < PAYLOAD_NONCE_SIZE + 16)
        return -1;
    uint64_t sealed = n - PAYLOAD_NONCE_SIZE;
    // Divided without rounding up first, which could overflow.
    uint64_t chunks = sealed / SEALED_CHUNK_SIZE + (sealed % SEALED_CHUNK_SIZE != 0);
    uint64_t last = sealed - (chunks - 1) * SEALED_CHUNK_SIZE;
    uint64_t plain = sealed - 16 * chunks;
    if (last < 16 || (chunks > 1 && last == 16) || plain > INT64_MAX)
        return -1;
    return static_cast<int64_t>(plain);
}
