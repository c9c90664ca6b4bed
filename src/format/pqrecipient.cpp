// The hybrid post-quantum recipient type, "mlkem768x25519": the file key
// wrapped with HPKE to an ML-KEM-768 + X25519 key pair (crypto.h does the
// KEM and the wrap; this file writes and reads the stanza).
#include "format/format.h"
#include "runtime/runtime.h"

const char *pqstanza(hdr *h, const uint8_t filekey[16], const uint8_t recipient[1216])
{
    uint8_t enc[PQ_ENC_SIZE], body[32];
    char text[1495];
    uint64_t len;
    const char *err;

    int r = pqwrap(enc, body, recipient, filekey);
    if (r == 1)
        return "failed to generate ephemeral secret";
    if (r != 0)
        return "invalid post-quantum recipient key";
    // The argument (1494 characters) is longer than hdrappend's lines.
    base64encode(enc, text, sizeof enc, &len, 0);
    if ((err = hdrappend(h, "-> %s ", age_pq_type)) || (err = hdrwrite(h, text, len)))
        return err;
    base64encode(body, text, sizeof body, &len, 0);
    text[len] = 0;
    return hdrappend(h, "\n%s\n", text);
}

int pqgetkey(uint8_t filekey[16], const pqpart *st, const pqidentity *id, const char **err)
{
    // A body that does not open means the stanza is for somebody else; a
    // low-order X25519 share makes the stanza itself invalid.
    int r = pqunwrap(filekey, st->enc, st->body, id);
    if (r < 0)
        *err = "curve25519 low order point";
    return r == 0;
}
