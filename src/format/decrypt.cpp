// Decryption driver: parse every stanza, obtain the file key, verify the
// header MAC, and only then decrypt the payload. No payload byte is opened
// or written before the MAC over the whole header has been checked.
#include "format/format.h"
#include "runtime/runtime.h"

static_assert(MAX_STANZAS == 1024, "the message names the limit");

const char *readstanzas(ibuf *in, uint8_t filekey[16], stanza *st, const identityset *ids,
                        int *found)
{
    uint64_t stanzas = 0, tried = 0;
    int scrypt = 0, end;
    const char *err;

    *found = 0;
    for (;;) {
        if ((err = getstanza(in, st, &end)))
            return ewrap("error parsing header", err);
        if (end) {
            // A passphrase-encrypted file has exactly one stanza; anything
            // beside it would let a recipient swap the passphrase's file key.
            if (stanzas > 1 && scrypt)
                return "invalid input: scrypt recipient is not the only one";
            return nullptr;
        }
        // Refused before any work on it: with the limit, a crafted header
        // costs at most MAX_STANZAS attempts per identity (an X25519
        // multiplication, or an ML-KEM decapsulation and one).
        if (stanzas == MAX_STANZAS)
            return "error parsing header: more than 1024 stanzas";
        // Parsing continues after a match: the MAC covers the whole header
        // and the payload nonce follows it. Every identity tried costs a
        // scalar multiplication (a hybrid one a decapsulation too): the
        // caller's hook runs after each, so that many identities on a
        // crafted header can be stopped.
        err = nullptr;
        if (st->kind == STANZA_SCRYPT) {
            *found = 1;
            scrypt = 1;
        } else if (st->kind == STANZA_X25519) {
            for (uint64_t i = 0; i < ids->nx25519 && !*found && !err; i++, tried++) {
                *found = x25519getkey(filekey, &st->x25519, &ids->x25519[i], &err);
                if (jobpoll(in->job, JOB_HEADER, tried + 1, 0))
                    return job_interrupted;
            }
        } else if (st->kind == STANZA_PQ) {
            for (uint64_t i = 0; i < ids->npq && !*found && !err; i++, tried++) {
                *found = pqgetkey(filekey, &st->pq, &ids->pq[i], &err);
                if (jobpoll(in->job, JOB_HEADER, tried + 1, 0))
                    return job_interrupted;
            }
        }
        if (err)
            return ewrap("failed to match identity", err);
        stanzas++;
    }
}

// Checks the header MAC over the captured header and reads the payload
// nonce: null with the payload key in key, or the message.
static const char *payloadkeyof(ibuf *in, const uint8_t filekey[16], uint8_t key[32])
{
    uint8_t macread[32], maccomputed[32], nonce[PAYLOAD_NONCE_SIZE];
    uint64_t headerlen;
    const char *err;

    const uint8_t *header = recstop(in, &headerlen);
    if (!header)
        return ewrap("failed to decrypt", ewrap("error parsing header", eget()));
    if ((err = getmac(in, macread)))
        return ewrap("failed to decrypt", ewrap("error parsing header", err));
    mac(header, headerlen, filekey, maccomputed);
    // Constant time: fold every byte difference together and test once.
    uint8_t diff = 0;
    for (int i = 0; i < 32; i++)
        diff |= (uint8_t)(macread[i] ^ maccomputed[i]);
    if (diff != 0)
        return ewrap("failed to decrypt", "bad header MAC");

    if ((err = getplnonce(in, nonce)))
        return ewrap("error parsing header", err);
    payloadkey(filekey, nonce, key);
    return nullptr;
}

// The payload under key, then the final flush.
static const char *decipherpayload(ibuf *in, obuf *out, const uint8_t key[32])
{
    const char *err = pldecrypt(in, out, key);
    if (err)
        return ewrap("failed to decrypt", err);
    if (bflush(out) == -1)
        return eget();
    return nullptr;
}

const char *finishdecipher(ibuf *in, obuf *out, const uint8_t filekey[16])
{
    uint8_t key[32];
    const char *err = payloadkeyof(in, filekey, key);
    if (!err)
        err = decipherpayload(in, out, key);
    wipe(key, sizeof key);
    return err;
}

const char *decipherheader(ibuf *in, const identityset *ids, const char *passphrase,
                           uint8_t key[32])
{
    uint8_t filekey[FILE_KEY_SIZE];
    stanza st;
    int found;
    const char *err;
    const identityset none = {nullptr, 0, nullptr, 0};

    if ((err = getversion(in)))
        return ewrap("error parsing header", err);
    err = readstanzas(in, filekey, &st, passphrase ? &none : ids, &found);
    if (err) {
        // Nothing more to check.
    } else if (!passphrase) {
        if (!found)
            err = "no identity matched any of the recipients";
        else if (st.kind == STANZA_SCRYPT)
            // By the lone-scrypt rule this is the header's only stanza.
            err = "file is passphrase-encrypted; use the *_passphrase functions";
        else
            err = payloadkeyof(in, filekey, key);
    } else if (!found || st.kind != STANZA_SCRYPT) {
        err = "no scrypt recipient found (file is not passphrase-encrypted)";
    } else if (st.scrypt.workfactor > MAX_WORK_FACTOR) {
        // Bounded before any scrypt work: a file may not make the reader
        // spend more than the cost of work factor 22.
        err = "scrypt work factor is too large";
    } else if (scryptgetkey(filekey, &st.scrypt, passphrase, &err, in->job)) {
        err = payloadkeyof(in, filekey, key);
    } else if (!err) {
        err = "incorrect passphrase";
    }
    wipe(filekey, sizeof filekey);
    return err;
}

// The whole file: header, then payload.
static const char *decipher(ibuf *in, obuf *out, const identityset *ids, const char *passphrase)
{
    uint8_t key[32];
    const char *err = decipherheader(in, ids, passphrase, key);
    if (!err)
        err = decipherpayload(in, out, key);
    wipe(key, sizeof key);
    return err;
}

const char *age_decipher(ibuf *in, obuf *out, const identityset *ids)
{
    return decipher(in, out, ids, nullptr);
}

const char *age_decipher_passphrase(ibuf *in, obuf *out, const char *passphrase)
{
    return decipher(in, out, nullptr, passphrase);
}

int64_t plainsize(ibuf *in)
{
    stanza st;
    uint8_t mac[32], nonce[PAYLOAD_NONCE_SIZE];
    int end = 0;
    if (getversion(in))
        return -1;
    while (!end)
        if (getstanza(in, &st, &end))
            return -1;
    if (getmac(in, mac) || getplnonce(in, nonce))
        return -1;
    // The payload's length: in place for a plain memory stream, otherwise
    // (armor) decoded and counted.
    const uint8_t *view;
    int64_t payload = bview(in, &view);
    if (payload < 0 && (payload = readcount(in)) < 0)
        return -1;
    // The chunks' layout, as inspection reads it (the nonce already read).
    return payloadplain(static_cast<uint64_t>(payload) + PAYLOAD_NONCE_SIZE);
}
