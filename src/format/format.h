// The age v1 format engine: header writer and MAC, header reader, the X25519
// and scrypt recipient types, the chunked payload stream, and the
// encryption and decryption drivers.
//
// Engine functions return null on success or a message text (a constant or
// ebuf, composed with ewrap: "failed to decrypt: bad header MAC").
// Predicates return 1 or 0 and take a message slot where 0 can also mean an
// error. Nothing here touches the operating system except through the
// stream layer and the runtime (randomness, the heap, worker threads).
#ifndef TARNWELL_FORMAT_H
#define TARNWELL_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "stream/stream.h"

// Texts fixed by the age v1 format.
extern const char age_version_line[22];    // "age-encryption.org/v1" (21 bytes)
extern const char age_x25519_label[29];    // "age-encryption.org/v1/X25519" (28 bytes)
extern const char age_scrypt_label[29];    // "age-encryption.org/v1/scrypt" (28 bytes)

enum {
    FILE_KEY_SIZE = 16,
    PAYLOAD_NONCE_SIZE = 16,
    CHUNK_SIZE = 65536,
    SEALED_CHUNK_SIZE = 65536 + 16,
    DEFAULT_WORK_FACTOR = 18,
    MAX_WORK_FACTOR = 22,
    // The largest header, version line through "---", and the most stanzas
    // in one: the limits of current age readers (2 MiB, 1024 stanzas). The
    // writer keeps within them, so that every file it makes opens there;
    // the reader applies them too, which bounds the header capture and the
    // work per identity a crafted header can demand before its MAC.
    HEADER_MAX = 2 << 20,
    MAX_STANZAS = 1024,
};

// Null when a file to count recipients stays within MAX_STANZAS, else the
// refusal, naming the limit. Checked before any work.
const char *recipientlimit(uint64_t count);

/// Header writer, header MAC and payload key ///

// Header writer: every header byte goes to out and into the running MAC.
struct hdr {
    obuf *out;
    hmacsha256ctx mac;  // keyed with HKDF(file key, "", "header")
};

// Derives the header MAC key from the 16-byte file key and keys h.
void hdrinit(hdr *h, const uint8_t filekey[16], obuf *out);
// Formats one piece of header text (at most 255 characters), writes it and
// MACs it. Returns null, "buffer overflow" (nothing written), or eget()
// when the write fails (MAC unchanged).
const char *hdrappend(hdr *h, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Finishes the MAC, zeroes *h, and writes the MAC as 43 unpadded Base64
// characters to dst (no NUL); *dstlen = 43.
void hdrfinish(hdr *h, char *dst, uint64_t *dstlen);
// HMAC-SHA-256 over header bytes with the key derived from the file key.
void mac(const uint8_t *header, uint64_t headerlen, const uint8_t filekey[16], uint8_t out[32]);
// HKDF-SHA-256(file key, nonce, "payload").
void payloadkey(const uint8_t filekey[16], const uint8_t nonce[16], uint8_t out[32]);

/// Parsed stanzas ///

enum { STANZA_SCRYPT = 0, STANZA_X25519 = 1, STANZA_OTHER = 2 };

struct x25519part {
    uint8_t share[32];  // sender's ephemeral share
    uint8_t body[32];   // wrapped file key
};

struct scryptpart {
    uint8_t salt[16];
    uint8_t body[32];     // wrapped file key
    int32_t workfactor;   // 1 .. 9999 as parsed
};

struct stanza {
    int32_t kind;  // STANZA_*; another type sets only the kind
    union {
        x25519part x25519;
        scryptpart scrypt;
    };
};

/// X25519 recipients and file-key wrapping ///

// Seals the file key under wrapkey (zero nonce, no AD): 32-byte body.
void keyenc(const uint8_t wrapkey[32], const uint8_t filekey[16], uint8_t body[32]);
// Opens a body. 1 with the file key written, 0 (file key untouched).
int keydec(const uint8_t wrapkey[32], const uint8_t body[32], uint8_t filekey[16]);
// Appends one X25519 stanza for a 32-byte recipient key. Null or a message.
const char *x25519stanza(hdr *h, const uint8_t filekey[16], const uint8_t recipient[32]);
// Tries an identity on a stanza: 1 with the file key written, 0 otherwise;
// *err is set only when the stanza is unusable (low-order share).
int x25519getkey(uint8_t filekey[16], const x25519part *st, const uint8_t identity[32],
                 const char **err);
// Decodes a 62-character "age1..." recipient string (writable; lowered in
// place). 1 with the key, 0 otherwise.
int x25519pubkey(char *text, uint8_t key[32]);
// Decodes an "AGE-SECRET-KEY-1..." identity string: NUL-terminated,
// writable (lowered in place), exactly 74 characters, all upper or all lower
// case. 1 with the key, 0 otherwise.
int x25519privkey(char *text, uint8_t key[32]);

/// scrypt recipient ///

// wrapkey = scrypt(passphrase, salt (44 bytes), 2^workfactor, 8, 1, 32).
// Null, "scrypt: work factor out of range" outside 1..MAX_WORK_FACTOR, or
// "scrypt: <reason>" when the primitive fails.
const char *scryptkey(uint8_t wrapkey[32], const char *passphrase, const uint8_t salt[44],
                      int32_t workfactor);
// Appends one scrypt stanza with the given work factor. Null or a message
// (scryptkey's refusal of a work factor out of range included); nothing is
// written before the wrap key exists.
const char *scryptstanzacost(hdr *h, const uint8_t filekey[16], const char *passphrase,
                             int32_t workfactor);
// The same with the default work factor 18.
const char *scryptstanza(hdr *h, const uint8_t filekey[16], const char *passphrase);
// Tries a passphrase: 1 with the file key written, 0 otherwise; *err gets
// scryptkey's result on every call.
int scryptgetkey(uint8_t filekey[16], const scryptpart *part, const char *passphrase,
                 const char **err);

/// Payload stream ///
// The one-pass functions use in->job: the threads they may use (chunks
// are sealed and opened in parallel once a payload has more than one batch
// of 2 MiB; the output is the same whatever the number) and the hook they
// run between rounds of 32 MiB, with the plaintext bytes done; when it
// returns non-zero they stop, with "interrupted". Without a jobctl they
// use the caller's thread alone and no hook. Large outputs are written in
// place (memory streams) or in bulk (files, see bulkout) instead of
// through out's buffer; out is left empty in those cases.

// One-pass: all plaintext from in, sealed chunks to out. Null or a message.
const char *plencrypt(ibuf *in, obuf *out, const uint8_t key[32]);
// One-pass: sealed chunks from in, plaintext to out. Null or a message.
// Only authenticated plaintext is written, in order. A full chunk is also
// tried with the other last-chunk flag than its position gives; when that
// opens it, its plaintext is written and the result is "format error: data
// after the final chunk" or "format error: payload ends without a final
// chunk".
const char *pldecrypt(ibuf *in, obuf *out, const uint8_t key[32]);

// Incremental reader; the caller owns the storage.
struct plreader {
    uint8_t sealed[SEALED_CHUNK_SIZE];
    uint8_t plain[SEALED_CHUNK_SIZE];
    ibuf *in;
    uint8_t key[32];
    uint8_t nonce[12];  // byte 11 set once the final chunk has been read
    uint64_t pos;
    int64_t avail;      // -1 marks a spent reader
    int32_t chunks;
    const char *pending;  // error due once the chunk in plain is delivered
};

// Prepares pl over in with a copy of the payload key. Returns 0.
int plinit(plreader *pl, ibuf *in, const uint8_t key[32]);
// Delivers n bytes: n; 0 for n = 0 or when the payload ends first (the rest
// was copied); -1 with the message in ebuf. After any -1 the reader is
// spent: every later plread or plpeek returns -1 without reading.
int64_t plread(plreader *pl, void *dst, uint64_t n);
// Next byte without consuming it: 1; 0 at the end (an empty payload
// included); -1 with the message in ebuf. Chunks are fetched and checked
// exactly as plread does, so an empty final chunk after others is refused
// with "format error: final chunk is empty" here too.
int64_t plpeek(plreader *pl, uint8_t *c);
// Zeroes the whole record.
void plfree(plreader *pl);

/// Header reader ///
// Each returns null or a message: its own text ("invalid stanza", ...) or,
// when the input buffer fails, eget(). Nothing past the element is read.
// While the header is captured, a stanza byte that leaves no room for a
// closing "---" within HEADER_MAX bytes fails with "header is too large";
// readstanzas refuses a stanza beyond MAX_STANZAS.

// Reads and checks the 22-byte version line.
const char *getversion(ibuf *in);
// Reads the next stanza into *st, or "---" (then *end = 1, the rest of that
// line left for getmac).
const char *getstanza(ibuf *in, stanza *st, int *end);
// Reads " " + 43 Base64 characters + "\n" after "---" into macout.
const char *getmac(ibuf *in, uint8_t macout[32]);
// Reads the 16-byte payload nonce.
const char *getplnonce(ibuf *in, uint8_t nonce[16]);
// Reads an unpadded Base64 token ended by terminator, decoding to exactly n
// bytes: 1, 0 when the input does not fit, -1 on a read failure.
int getb64(ibuf *in, uint8_t *dst, uint64_t n, uint8_t terminator);

/// Drivers ///
// Key arrays hold count keys of 32 bytes back to back. Each driver returns
// null or a message; on failure the output may hold partial bytes (on
// decryption, plaintext of chunks that authenticated) and is discarded by
// the caller.

// Writes a whole age file: one scrypt stanza when passphrase is non-null,
// else one X25519 stanza per recipient (at most MAX_STANZAS, refused
// before anything is written). in is plain and not capturing.
const char *encipher(ibuf *in, obuf *out, const uint8_t *recipients, uint64_t count,
                     const char *passphrase, int32_t workfactor);
// The exact size of the file encipher writes for length bytes of plaintext
// to count recipients, or to a passphrase (non-zero) at workfactor; the
// armored size when armor is set. For sizing output buffers.
uint64_t encryptedsize(uint64_t length, uint64_t count, int passphrase, int32_t workfactor,
                       int armor);
// encipher to count recipients.
const char *age_encipher(ibuf *in, obuf *out, const uint8_t *recipients, uint64_t count);
// encipher to a passphrase with 2^workfactor scrypt cost.
const char *age_encipher_passphrase(ibuf *in, obuf *out, const char *passphrase,
                                    int32_t workfactor);

// Parses every stanza up to "---", trying the identities on X25519 stanzas
// until one opens (*found = 1, filekey written); a scrypt stanza also sets
// *found. *st holds the last stanza read.
const char *readstanzas(ibuf *in, uint8_t filekey[16], stanza *st, const uint8_t *identities,
                        uint64_t count, int *found);
// Checks the header MAC over the captured header, then decrypts the payload.
const char *finishdecipher(ibuf *in, obuf *out, const uint8_t filekey[16]);
// Decrypts with the identities, tried in order. in captures from its start.
const char *age_decipher(ibuf *in, obuf *out, const uint8_t *identities, uint64_t count);
// Decrypts a file whose only stanza is scrypt; work factors above 22 are
// refused before any scrypt work.
const char *age_decipher_passphrase(ibuf *in, obuf *out, const char *passphrase);

// The size of the plaintext in the age file that in reads from its start,
// found without any key: the header is parsed but not opened, and the
// payload counted. -1 when the file cannot decrypt to anything (its header
// does not parse, or its payload is not a sequence of chunks). Decryption
// that succeeds writes exactly this many bytes. in should not capture.
int64_t plainsize(ibuf *in);

#endif
