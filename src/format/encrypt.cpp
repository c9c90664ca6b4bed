// Encryption driver: file key, header with its MAC, payload nonce, then the
// chunked payload. Bytes already written stay in the output on failure; the
// caller discards the output.
#include "format/format.h"
#include "runtime/runtime.h"

static_assert(MAX_STANZAS == 1024, "the message names the limit");

const char *recipientlimit(uint64_t count)
{
    if (count > MAX_STANZAS)
        return "too many recipients: at most 1024, the most that age readers accept";
    return nullptr;
}

const char *recipientmix(uint64_t nx25519, uint64_t npq, int passphrase)
{
    // Whoever breaks the weakest stanza gets the file key: a post-quantum
    // stanza protects nothing beside an X25519 or scrypt one.
    if (npq > 0 && (nx25519 > 0 || passphrase))
        return "post-quantum recipients cannot be mixed with X25519 recipients or a passphrase: "
               "the file would be no stronger than X25519";
    // Readers refuse a scrypt stanza beside any other.
    if (passphrase && nx25519 > 0)
        return "a passphrase cannot be combined with recipients";
    return nullptr;
}

const char *beginencipher(obuf *out, const recipientset *r, const char *passphrase,
                          int32_t workfactor, uint8_t key[32], const jobctl *job)
{
    uint8_t filekey[FILE_KEY_SIZE], nonce[PAYLOAD_NONCE_SIZE];
    char macline[45];
    uint64_t maclen;
    hdr h;
    const char *err = nullptr;
    const recipientset none = {nullptr, 0, nullptr, 0};
    if (!r)
        r = &none;

    if ((err = recipientmix(r->nx25519, r->npq, passphrase != nullptr)))
        return err;
    if (!passphrase && (err = recipientlimit(r->nx25519 + r->npq)))
        return err;
    if (!randombuf(filekey, sizeof filekey)) {
        wipe(filekey, sizeof filekey);
        return "failed to generate file key";
    }
    hdrinit(&h, filekey, out);

    // The begin line goes straight to the descriptor: it is not part of
    // the Base64 body that the armored buffer produces.
    if (out->armor && bpass(out, armorfirst, 35) == -1) {
        err = ewrap("failed to generate header", eget());
        goto done;
    }
    if ((err = hdrappend(&h, "%s\n", age_version_line))) {
        err = ewrap("failed to generate header", err);
        goto done;
    }
    if (passphrase) {
        err = scryptstanzacost(&h, filekey, passphrase, workfactor, job);
    } else {
        // Up to 1024 stanzas of up to 170 µs each (hybrid): the caller's
        // hook runs after each.
        uint64_t all = r->nx25519 + r->npq;
        for (uint64_t i = 0; i < all && !err; i++) {
            uint64_t pq = i - r->nx25519;
            err = i < r->nx25519 ? x25519stanza(&h, filekey, r->x25519 + 32 * i)
                                 : pqstanza(&h, filekey, r->pq + PQ_RECIPIENT_SIZE * pq);
            if (!err && jobpoll(job, JOB_HEADER, i + 1, all))
                err = job_interrupted;
        }
    }
    if (err || (err = hdrappend(&h, "---"))) {
        err = ewrap("failed to generate header", err);
        goto done;
    }
    // " " + 43 Base64 characters + "\n": the MAC ends the "---" line.
    macline[0] = ' ';
    hdrfinish(&h, macline + 1, &maclen);
    macline[44] = '\n';
    if (bwrite(out, macline, sizeof macline) == -1) {
        err = ewrap("failed to generate header", eget());
        goto done;
    }

    if (!randombuf(nonce, sizeof nonce)) {
        err = ewrap("failed to encrypt", "failed to generate payload nonce");
        goto done;
    }
    payloadkey(filekey, nonce, key);
    if (bwrite(out, nonce, sizeof nonce) == -1) {
        wipe(key, 32);
        err = ewrap("failed to encrypt", eget());
    }
done:
    wipe(filekey, sizeof filekey);
    wipe(&h, sizeof h);
    return err;
}

const char *endencipher(obuf *out)
{
    if (bflush(out) == -1)
        return ewrap("failed to encrypt", eget());
    // The end line follows the flush, which has closed the Base64 body.
    if (out->armor && bpass(out, armorlast, 33) == -1)
        return ewrap("failed to encrypt", eget());
    return nullptr;
}

const char *encipher(ibuf *in, obuf *out, const recipientset *r, const char *passphrase,
                     int32_t workfactor)
{
    uint8_t key[32];
    const char *err = beginencipher(out, r, passphrase, workfactor, key, in->job);
    if (err)
        return err;
    err = plencrypt(in, out, key);
    wipe(key, sizeof key);
    if (err)
        return ewrap("failed to encrypt", err);
    return endencipher(out);
}

const char *age_encipher(ibuf *in, obuf *out, const recipientset *r)
{
    return encipher(in, out, r, nullptr, 0);
}

const char *age_encipher_passphrase(ibuf *in, obuf *out, const char *passphrase,
                                    int32_t workfactor)
{
    return encipher(in, out, nullptr, passphrase, workfactor);
}

uint64_t encryptedsize(uint64_t length, const recipientset *r, int passphrase,
                       int32_t workfactor, int armor)
{
    // Version line, stanzas, "---" and the MAC line; then nonce and payload.
    uint64_t header = 22 + 3 + 45;
    if (passphrase) {
        uint64_t digits = 1;
        for (int32_t w = workfactor; w >= 10; w /= 10)
            digits++;
        header += 10 + 22 + 1 + digits + 1 + 44;  // "-> scrypt salt wf\n" + body line
    } else {
        header += X25519_STANZA_SIZE * r->nx25519 + PQ_STANZA_SIZE * r->npq;
    }
    uint64_t chunks = length == 0 ? 1 : (length + CHUNK_SIZE - 1) / CHUNK_SIZE;
    uint64_t size = header + PAYLOAD_NONCE_SIZE + length + 16 * chunks;
    if (!armor)
        return size;
    uint64_t chars = 4 * ((size + 2) / 3);
    return 35 + chars + (chars + 63) / 64 + 33;
}
