// Recipient and identity strings of the X25519 and hybrid post-quantum
// types: Bech32 texts whose human-readable part names the type.
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

namespace {

// Decodes a recipient string of exactly len characters that starts with
// prefix (its human-readable part and the separator) into n bytes at key.
// The prefix is compared before decoding because the decoder lowers
// upper-case text in place: recipient strings are lower case only.
int recipienttext(char *text, const char *prefix, size_t len, uint8_t *key, size_t n)
{
    // Room for the longest one, the hybrid recipient: 1946 data
    // characters carry 1216 bytes and 2 bits.
    uint8_t data[1219];
    uint64_t got, hrplen;
    size_t plen = strlen(prefix);
    if (strlen(text) != len || memcmp(text, prefix, plen) != 0)
        return 0;
    if (!bech32decode(text, data, &got, &hrplen, len) || got != n || hrplen != plen - 1)
        return 0;
    memcpy(key, data, n);
    return 1;
}

// Decodes an identity string of exactly len characters that starts with
// upper (the human-readable part and the separator, in upper case) or its
// lower-case form lower, into a 32-byte key. Bech32 is case-insensitive,
// so the all-lower-case form names the same key; the decoder refuses mixed
// case.
int identitytext(char *text, const char *upper, const char *lower, size_t len, uint8_t key[32])
{
    uint8_t data[51];
    uint64_t got, hrplen;
    size_t plen = strlen(upper);
    int ok = 0;
    // The length is checked here, not left to callers: a longer text must
    // not be read as its first len characters. The scan stops at len + 1,
    // so it never runs past a terminator.
    size_t n = 0;
    while (n <= len && text[n])
        n++;
    if (n == len && (memcmp(text, upper, plen) == 0 || memcmp(text, lower, plen) == 0) &&
        bech32decode(text, data, &got, &hrplen) && got == 32 && hrplen == plen - 1) {
        memcpy(key, data, 32);
        ok = 1;
    }
    wipe(data, sizeof data);
    return ok;
}

} // namespace

int x25519pubkey(char *text, uint8_t key[32])
{
    return recipienttext(text, "age1", X25519_RECIPIENT_LEN, key, 32);
}

int x25519privkey(char *text, uint8_t key[32])
{
    return identitytext(text, "AGE-SECRET-KEY-1", "age-secret-key-1", X25519_IDENTITY_LEN, key);
}

int pqpubkey(char *text, uint8_t key[1216])
{
    // A key that fails the ML-KEM check is refused here, before any file
    // is begun for it.
    return recipienttext(text, "age1pq1", PQ_RECIPIENT_LEN, key, PQ_RECIPIENT_SIZE) &&
           mlkem768checkek(key, 1184) == 0;
}

int pqprivkey(char *text, uint8_t seed[32])
{
    return identitytext(text, "AGE-SECRET-KEY-PQ-1", "age-secret-key-pq-1", PQ_IDENTITY_LEN,
                        seed);
}
