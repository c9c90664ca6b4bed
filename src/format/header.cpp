// Header writer, header MAC and payload key. The writer sends every header
// byte to the output buffer and into a running HMAC-SHA-256 keyed from the
// file key, so that the MAC covers exactly the bytes written, from the
// version line through "---".
#include <cstdarg>
#include <cstdio>

#include "format/format.h"
#include "runtime/runtime.h"

// The published age v1 format's texts, used without their terminators.
const char age_version_line[22] = "age-encryption.org/v1";
const char age_x25519_label[29] = "age-encryption.org/v1/X25519";
const char age_scrypt_label[29] = "age-encryption.org/v1/scrypt";
const char age_pq_type[15] = "mlkem768x25519";

static const char header_info[] = "header";    // HKDF info of the header MAC key
static const char payload_info[] = "payload";  // HKDF info of the payload key

// HKDF-SHA-256(IKM = file key, salt = empty, info = "header").
static void mackey(const uint8_t filekey[16], uint8_t key[32])
{
    hkdfsha256(filekey, FILE_KEY_SIZE, nullptr, 0, header_info, sizeof header_info - 1, key);
}

void hdrinit(hdr *h, const uint8_t filekey[16], obuf *out)
{
    uint8_t key[32];
    mackey(filekey, key);
    hmacsha256init(&h->mac, key, sizeof key);
    h->out = out;
    wipe(key, sizeof key);
}

const char *hdrappend(hdr *h, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // A cut line would make the MAC cover other bytes than a reader sees
    // in a valid header; refuse it before anything is written.
    if (n < 0 || n > 255)
        return "buffer overflow";
    return hdrwrite(h, line, (uint64_t)n);
}

const char *hdrwrite(hdr *h, const char *text, uint64_t n)
{
    if (bwrite(h->out, text, n) == -1)
        return eget();
    hmacsha256update(&h->mac, text, (uint32_t)n);
    return nullptr;
}

void hdrfinish(hdr *h, char *dst, uint64_t *dstlen)
{
    uint8_t tag[32];
    hmacsha256final(&h->mac, tag);
    wipe(h, sizeof *h);
    base64encode(tag, dst, sizeof tag, dstlen, 0);
}

void mac(const uint8_t *header, uint64_t headerlen, const uint8_t filekey[16], uint8_t out[32])
{
    uint8_t key[32];
    mackey(filekey, key);
    // The one-shot HMAC takes a 32-bit length; a header of 4 GiB or more
    // is fed in pieces through the streaming context instead.
    hmacsha256ctx ctx;
    hmacsha256init(&ctx, key, sizeof key);
    while (headerlen > 0) {
        uint32_t n = headerlen > 0x80000000u ? 0x80000000u : (uint32_t)headerlen;
        hmacsha256update(&ctx, header, n);
        header += n;
        headerlen -= n;
    }
    hmacsha256final(&ctx, out);
    wipe(&ctx, sizeof ctx);
    wipe(key, sizeof key);
}

void payloadkey(const uint8_t filekey[16], const uint8_t nonce[16], uint8_t out[32])
{
    hkdfsha256(filekey, FILE_KEY_SIZE, nonce, PAYLOAD_NONCE_SIZE, payload_info,
               sizeof payload_info - 1, out);
}
