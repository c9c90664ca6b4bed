// The scrypt recipient type of age v1: the file key sealed under
// scrypt(passphrase, "age-encryption.org/v1/scrypt" || salt, 2^w, 8, 1).
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

enum { LABEL_SIZE = sizeof age_scrypt_label - 1, SALT_SIZE = 16 };

// The 44-byte scrypt salt: the label, then the stanza's 16 salt bytes.
static void scryptsalt(const uint8_t salt[16], uint8_t out[44])
{
    memcpy(out, age_scrypt_label, LABEL_SIZE);
    memcpy(out + LABEL_SIZE, salt, SALT_SIZE);
}

const char *scryptkey(uint8_t wrapkey[32], const char *passphrase, const uint8_t salt[44],
                      int32_t workfactor, const jobctl *job)
{
    // Refused rather than reduced: a masked shift would quietly derive the
    // key at another cost than the stanza states.
    if (workfactor < 1 || workfactor > MAX_WORK_FACTOR)
        return "scrypt: work factor out of range";
    uint32_t n = (uint32_t)1 << workfactor;
    const char *err = scrypt(passphrase, strlen(passphrase), salt, LABEL_SIZE + SALT_SIZE, n, 8,
                             1, wrapkey, 32, job);
    if (err)
        return ewrap("scrypt", err);
    return nullptr;
}

const char *scryptstanzacost(hdr *h, const uint8_t filekey[16], const char *passphrase,
                             int32_t workfactor, const jobctl *job)
{
    uint8_t salt[SALT_SIZE], fullsalt[LABEL_SIZE + SALT_SIZE], key[32], body[32];
    char salttext[23], bodytext[44];
    uint64_t len;
    const char *err;

    if (!randombuf(salt, sizeof salt))
        return "scrypt: failed to generate salt";
    base64encode(salt, salttext, sizeof salt, &len, 0);
    salttext[len] = 0;
    scryptsalt(salt, fullsalt);
    if ((err = scryptkey(key, passphrase, fullsalt, workfactor, job)))
        return err;
    keyenc(key, filekey, body);
    wipe(key, sizeof key);
    base64encode(body, bodytext, sizeof body, &len, 0);
    bodytext[len] = 0;
    if ((err = hdrappend(h, "-> scrypt %s %d\n", salttext, (int)workfactor)))
        return err;
    return hdrappend(h, "%s\n", bodytext);
}

const char *scryptstanza(hdr *h, const uint8_t filekey[16], const char *passphrase)
{
    return scryptstanzacost(h, filekey, passphrase, DEFAULT_WORK_FACTOR);
}

int scryptgetkey(uint8_t filekey[16], const scryptpart *part, const char *passphrase,
                 const char **err, const jobctl *job)
{
    uint8_t fullsalt[LABEL_SIZE + SALT_SIZE], key[32];
    scryptsalt(part->salt, fullsalt);
    *err = scryptkey(key, passphrase, fullsalt, part->workfactor, job);
    if (*err)
        return 0;
    // A wrong passphrase is the ordinary failure: 0 with no message.
    int r = keydec(key, part->body, filekey);
    wipe(key, sizeof key);
    return r;
}
