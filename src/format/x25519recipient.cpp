// The X25519 recipient type of age v1 and the file-key wrap it shares with
// the scrypt recipient.
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

/// File-key wrap ///

// The wrap key is used for one message only, so the all-zero nonce is safe.
static const uint8_t zeronce[12] = {0};

void keyenc(const uint8_t wrapkey[32], const uint8_t filekey[16], uint8_t body[32])
{
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, wrapkey, zeronce);
    chacha20poly1305write(&ctx, body, nullptr, 0, filekey, FILE_KEY_SIZE);
    wipe(&ctx, sizeof ctx);
}

int keydec(const uint8_t wrapkey[32], const uint8_t body[32], uint8_t filekey[16])
{
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, wrapkey, zeronce);
    // The AEAD writes plaintext only once the tag has verified, so a body
    // sealed for somebody else leaves filekey untouched.
    int r = chacha20poly1305read(&ctx, filekey, nullptr, 0, body, 32);
    wipe(&ctx, sizeof ctx);
    return r == 0;
}

/// X25519 stanzas ///

// wrap key = HKDF-SHA-256(shared, share || recipient, "age-encryption.org/v1/X25519").
static void wrapkey(const uint8_t shared[32], const uint8_t share[32],
                    const uint8_t recipient[32], uint8_t out[32])
{
    uint8_t salt[64];
    memcpy(salt, share, 32);
    memcpy(salt + 32, recipient, 32);
    hkdfsha256(shared, 32, salt, sizeof salt, age_x25519_label, sizeof age_x25519_label - 1, out);
}

const char *x25519stanza(hdr *h, const uint8_t filekey[16], const uint8_t recipient[32])
{
    uint8_t secret[32], share[32], shared[32], key[32], body[32];
    char text[44];
    uint64_t len;
    const char *err = nullptr;

    if (!randombuf(secret, sizeof secret))
        return "failed to generate ephemeral secret";
    if (!x25519(share, secret, curve25519basepoint)) {
        err = "curve25519 low order point";
        goto out;
    }
    base64encode(share, text, sizeof share, &len, 0);
    text[len] = 0;
    if ((err = hdrappend(h, "-> X25519 %s\n", text)))
        goto out;
    // A low-order recipient key gives the all-zero secret that anybody
    // could compute; the first line is already out, and the caller
    // discards the whole output.
    if (!x25519(shared, secret, recipient)) {
        err = "curve25519 low order point";
        goto out;
    }
    wrapkey(shared, share, recipient, key);
    keyenc(key, filekey, body);
    base64encode(body, text, sizeof body, &len, 0);
    text[len] = 0;
    err = hdrappend(h, "%s\n", text);
out:
    wipe(secret, sizeof secret);
    wipe(shared, sizeof shared);
    wipe(key, sizeof key);
    return err;
}

int x25519getkey(uint8_t filekey[16], const x25519part *st, const x25519identity *id,
                 const char **err)
{
    uint8_t shared[32], key[32];
    int r = 0;

    if (!x25519(shared, id->secret, st->share)) {
        *err = "curve25519 low order point";
        goto out;
    }
    wrapkey(shared, st->share, id->pub, key);
    // A body that does not open means the stanza is for somebody else.
    r = keydec(key, st->body, filekey);
out:
    wipe(shared, sizeof shared);
    wipe(key, sizeof key);
    return r;
}
