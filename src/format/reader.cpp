// Header reader: the age v1 header grammar as this system enforces it.
// Bytes are consumed one element at a time, never past the element being
// parsed, because everything consumed up to "---" is what the header MAC
// is checked over.
#include <cstring>

#include "format/format.h"
#include "runtime/runtime.h"

// Reads one byte: 1, 0 at the end of the input, -1 on a read failure or
// past the header limit (message in ebuf).
static int getbyte(ibuf *in, uint8_t *c)
{
    // The type, arguments and body of every stanza pass through here.
    // Under capture, the bytes consumed so far are those captured plus
    // those taken from the current buffer; this byte and a closing "---"
    // must still fit the limit. It keeps a crafted header of endless
    // stanzas, arguments or body lines from growing the capture (and the
    // X25519 work per identity) without bound.
    if (in->capture && in->caplen + in->pos + 4 > HEADER_MAX) {
        eset("header is too large");
        return -1;
    }
    int64_t r = bread(in, c, 1);
    return r < 0 ? -1 : (int)r;
}

// The next byte into *c: null, eget() on a read failure, or atend when the
// input has ended.
static const char *nextbyte(ibuf *in, uint8_t *c, const char *atend)
{
    int r = getbyte(in, c);
    return r < 0 ? eget() : r == 0 ? atend : nullptr;
}

static int isb64(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// Printable ASCII without the space: the bytes of types and arguments.
static int isvchar(uint8_t c) { return c >= 0x21 && c <= 0x7e; }

int getb64(ibuf *in, uint8_t *dst, uint64_t n, uint8_t terminator)
{
    // limit characters encode n bytes at most: 22 for 16, 43 for 32, 1494
    // for 1120. Whole groups of four are decoded as they arrive; floor(limit
    // / 4) groups never exceed n bytes.
    const uint64_t limit = (4 * n + 2) / 3;
    char group[4];
    uint8_t out[3];
    uint64_t len = 0, filled = 0, outlen;
    uint8_t c;
    for (;;) {
        int r = getbyte(in, &c);
        if (r <= 0)
            return r;
        if (c == terminator)
            break;
        if (len == limit || !isb64(c))
            return 0;
        group[len++ % 4] = (char)c;
        if (len % 4 == 0) {
            base64decode(group, out, 4, &outlen, 0);
            memcpy(dst + filled, out, 3);
            filled += 3;
        }
    }
    // The last 2 or 3 characters: the strict decoder refuses a lone one and
    // non-zero trailing bits, so that every value has one spelling.
    outlen = 0;
    if (len % 4 && !base64decode(group, out, len % 4, &outlen, 0))
        return 0;
    if (filled + outlen != n)
        return 0;
    memcpy(dst + filled, out, outlen);
    return 1;
}

const char *getversion(ibuf *in)
{
    uint8_t line[22];
    int64_t r = bread(in, line, sizeof line);
    if (r < 0)
        return eget();
    if (r != (int64_t)sizeof line || memcmp(line, age_version_line, 21) != 0 || line[21] != '\n')
        return "invalid version line";
    return nullptr;
}

// Work factor: 1 to 4 decimal digits without a leading zero, ending the line.
static const char *getworkfactor(ibuf *in, int32_t *wf)
{
    static const char bad[] = "invalid scrypt work factor";
    int32_t v = 0, digits = 0;
    uint8_t c;
    for (;;) {
        if (const char *err = nextbyte(in, &c, bad))
            return err;
        if (c == '\n')
            break;
        if (c < '0' || c > '9' || digits == 4 || (digits == 0 && c == '0'))
            return bad;
        v = v * 10 + (c - '0');
        digits++;
    }
    if (digits == 0)
        return bad;
    *wf = v;
    return nullptr;
}

// Further arguments of an unrecognised stanza, after the space that ended
// the type: non-empty runs of printable bytes separated by single spaces.
static const char *skipargs(ibuf *in)
{
    static const char bad[] = "invalid stanza optional argument";
    uint64_t len = 0;
    uint8_t c;
    for (;;) {
        if (const char *err = nextbyte(in, &c, bad))
            return err;
        if (c == ' ' || c == '\n') {
            if (len == 0)
                return bad;
            if (c == '\n')
                return nullptr;
            len = 0;
        } else if (isvchar(c)) {
            len++;
        } else {
            return bad;
        }
    }
}

// Body of an unrecognised stanza: lines of at most 64 Base64 characters,
// every full line followed by another, a shorter (possibly empty) line last.
static const char *skipbody(ibuf *in)
{
    static const char bad[] = "invalid stanza body";
    char line[64];
    uint8_t out[48];
    uint64_t outlen;
    for (;;) {
        uint64_t len = 0;
        uint8_t c;
        for (;;) {
            if (const char *err = nextbyte(in, &c, bad))
                return err;
            if (c == '\n')
                break;
            if (len == sizeof line)
                return bad;
            line[len++] = (char)c;
        }
        // The strict decoder also refuses stray bytes such as "\r".
        if (!base64decode(line, out, len, &outlen, 0))
            return bad;
        if (len < sizeof line)
            return nullptr;
    }
}

const char *getstanza(ibuf *in, stanza *st, int *end)
{
    uint8_t start[3], c;
    uint64_t typelen = 0;
    int64_t r = bread(in, start, sizeof start);
    if (r < 0)
        return eget();
    if (r == 3 && memcmp(start, "---", 3) == 0) {
        *end = 1;
        return nullptr;
    }
    *end = 0;
    if (r != 3 || memcmp(start, "-> ", 3) != 0)
        return "invalid stanza";

    // The type word, ended by a space or a newline that stays unread.
    for (;;) {
        r = bpeek(in, &c);
        if (r < 0)
            return eget();
        if (r == 0)
            return "invalid stanza argument";
        if (c == ' ' || c == '\n')
            break;
        if (!isvchar(c))
            return "invalid stanza argument";
        if (typelen < STANZA_TYPE_KEPT)
            st->type[typelen] = static_cast<char>(c);
        typelen++;
        if (getbyte(in, &c) < 0)
            return eget();
    }
    if (typelen == 0)
        return "invalid stanza argument";
    // Kept for inspection, saturated (the header limit bounds it anyway
    // when the header is captured).
    st->typelen = typelen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(typelen);
    st->type[typelen < STANZA_TYPE_KEPT ? typelen : uint64_t{STANZA_TYPE_KEPT}] = 0;
    const char *type = st->type;

    int kind = STANZA_OTHER;
    if (typelen == 6 && memcmp(type, "X25519", 6) == 0)
        kind = STANZA_X25519;
    else if (typelen == 6 && memcmp(type, "scrypt", 6) == 0)
        kind = STANZA_SCRYPT;
    else if (typelen == sizeof age_pq_type - 1 && memcmp(type, age_pq_type, typelen) == 0)
        kind = STANZA_PQ;

    if (getbyte(in, &c) < 0)
        return eget();
    if (kind == STANZA_OTHER) {
        st->kind = STANZA_OTHER;
        const char *err;
        if (c == ' ' && (err = skipargs(in)))
            return err;
        return skipbody(in);
    }
    // The known types take arguments, so the type must end in a space.
    if (c != ' ')
        return "invalid stanza";

    int g;
    if (kind == STANZA_PQ) {
        // Exactly one argument (a space after it is not Base64) and a
        // 32-byte body, all checked before any identity sees the stanza.
        st->kind = STANZA_PQ;
        if ((g = getb64(in, st->pq.enc, PQ_ENC_SIZE, '\n')) <= 0)
            return g < 0 ? eget() : "invalid mlkem768x25519 encapsulation";
        if ((g = getb64(in, st->pq.body, 32, '\n')) <= 0)
            return g < 0 ? eget() : "invalid mlkem768x25519 body";
        return nullptr;
    }
    if (kind == STANZA_X25519) {
        st->kind = STANZA_X25519;
        if ((g = getb64(in, st->x25519.share, 32, '\n')) <= 0)
            return g < 0 ? eget() : "invalid X25519 share";
        if ((g = getb64(in, st->x25519.body, 32, '\n')) <= 0)
            return g < 0 ? eget() : "invalid X25519 body";
        return nullptr;
    }
    st->kind = STANZA_SCRYPT;
    if ((g = getb64(in, st->scrypt.salt, 16, ' ')) <= 0)
        return g < 0 ? eget() : "invalid scrypt salt";
    const char *err = getworkfactor(in, &st->scrypt.workfactor);
    if (err)
        return err;
    if ((g = getb64(in, st->scrypt.body, 32, '\n')) <= 0)
        return g < 0 ? eget() : "invalid scrypt body";
    return nullptr;
}

const char *getmac(ibuf *in, uint8_t macout[32])
{
    static const char bad[] = "invalid header MAC";
    uint8_t c;
    if (const char *err = nextbyte(in, &c, bad))
        return err;
    if (c != ' ')
        return bad;
    int r = getb64(in, macout, 32, '\n');
    if (r < 0)
        return eget();
    return r == 0 ? bad : nullptr;
}

const char *getplnonce(ibuf *in, uint8_t nonce[16])
{
    int64_t r = bread(in, nonce, PAYLOAD_NONCE_SIZE);
    if (r < 0)
        return eget();
    if (r != PAYLOAD_NONCE_SIZE)
        return "payload nonce is too short";
    return nullptr;
}
