// The age v1 format engine: header writer and MAC, header reader, the X25519,
// scrypt and hybrid post-quantum (ML-KEM-768 + X25519) recipient types and
// their key strings, the chunked payload stream, and the encryption and
// decryption drivers.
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
extern const char age_pq_type[15];         // "mlkem768x25519", the hybrid stanza's type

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
    // Stanza sizes as written: "-> X25519 " + 43 + "\n" + 43 + "\n", and
    // "-> mlkem768x25519 " + 1494 + "\n" + 43 + "\n".
    X25519_STANZA_SIZE = 98,
    PQ_STANZA_SIZE = 1557,
    // Hybrid recipient (ek || pk_X) and encapsulation (ct_M || ct_X) sizes.
    PQ_RECIPIENT_SIZE = 1216,
    PQ_ENC_SIZE = 1120,
};

// Key string lengths: "age1" + 52 + 6, "AGE-SECRET-KEY-1" + 52 + 6,
// "age1pq1" + 1946 + 6 and "AGE-SECRET-KEY-PQ-1" + 52 + 6 characters.
enum {
    X25519_RECIPIENT_LEN = 62,
    X25519_IDENTITY_LEN = 74,
    PQ_RECIPIENT_LEN = 1959,
    PQ_IDENTITY_LEN = 77,
};

// Null when a file to count recipients stays within MAX_STANZAS, else the
// refusal, naming the limit. Checked before any work.
const char *recipientlimit(uint64_t count);

/// Recipients and identities ///

// An X25519 identity: the secret key as generated or decoded (not clamped)
// and its public key, computed once when the identity is made, so that
// trying it on a stanza takes one scalar multiplication.
struct x25519identity {
    uint8_t secret[32];
    uint8_t pub[32];
};

// The recipients of one file, by type, each array back to back.
struct recipientset {
    const uint8_t *x25519;  // nx25519 public keys of 32 bytes
    uint64_t nx25519;
    const uint8_t *pq;      // npq hybrid recipients of PQ_RECIPIENT_SIZE bytes
    uint64_t npq;
};

// The identities a file is decrypted with, by type. Each is tried on the
// stanzas of its own type only, in array order.
struct identityset {
    const x25519identity *x25519;
    uint64_t nx25519;
    const pqidentity *pq;
    uint64_t npq;
};

// Null when a file may go to these recipients (with a passphrase when
// passphrase is set), else the refusal. A hybrid recipient beside an X25519
// recipient or a passphrase would leave the file no stronger than X25519;
// a passphrase must be a file's only recipient.
const char *recipientmix(uint64_t nx25519, uint64_t npq, int passphrase);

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
// Writes n bytes of header text as they are and MACs them. Null, or eget()
// when the write fails (MAC unchanged).
const char *hdrwrite(hdr *h, const char *text, uint64_t n);
// Finishes the MAC, zeroes *h, and writes the MAC as 43 unpadded Base64
// characters to dst (no NUL); *dstlen = 43.
void hdrfinish(hdr *h, char *dst, uint64_t *dstlen);
// HMAC-SHA-256 over header bytes with the key derived from the file key.
void mac(const uint8_t *header, uint64_t headerlen, const uint8_t filekey[16], uint8_t out[32]);
// HKDF-SHA-256(file key, nonce, "payload").
void payloadkey(const uint8_t filekey[16], const uint8_t nonce[16], uint8_t out[32]);

/// Parsed stanzas ///

enum { STANZA_SCRYPT = 0, STANZA_X25519 = 1, STANZA_OTHER = 2, STANZA_PQ = 3 };

struct x25519part {
    uint8_t share[32];  // sender's ephemeral share
    uint8_t body[32];   // wrapped file key
};

struct scryptpart {
    uint8_t salt[16];
    uint8_t body[32];     // wrapped file key
    int32_t workfactor;   // 1 .. 9999 as parsed
};

struct pqpart {
    uint8_t enc[PQ_ENC_SIZE];  // the encapsulation, ct_M || ct_X
    uint8_t body[32];          // wrapped file key (HPKE)
};

// The longest stanza type kept as text; longer ones are cut (typelen still
// gives the whole length).
enum { STANZA_TYPE_KEPT = 64 };

struct stanza {
    int32_t kind;      // STANZA_*; another type sets only the kind and type
    uint32_t typelen;  // length of the type word
    char type[STANZA_TYPE_KEPT + 1];  // its first STANZA_TYPE_KEPT bytes, NUL-terminated
    union {
        x25519part x25519;
        scryptpart scrypt;
        pqpart pq;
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
int x25519getkey(uint8_t filekey[16], const x25519part *st, const x25519identity *id,
                 const char **err);

/// Hybrid post-quantum recipients ///

// Appends one mlkem768x25519 stanza for a hybrid recipient (ek || pk_X).
// Null or a message: "failed to generate ephemeral secret", or a refusal
// of the recipient (ek fails the ML-KEM check, or pk_X is a low-order
// point); nothing is written before the wrap succeeded.
const char *pqstanza(hdr *h, const uint8_t filekey[16], const uint8_t recipient[1216]);
// Tries a hybrid identity on a stanza: 1 with the file key written, 0 when
// the body does not open (a stanza for somebody else); *err is set only
// when the stanza is unusable (low-order X25519 share).
int pqgetkey(uint8_t filekey[16], const pqpart *st, const pqidentity *id, const char **err);

/// Key strings ///
// Each decoder takes a NUL-terminated, writable text (lowered in place)
// and returns 1 with the key, or 0. Recipient strings are lower case only;
// identity strings all upper or all lower case. Bits left over in the last
// data character must be zero, so each key has one spelling per case.

// A 62-character "age1..." X25519 recipient string: 32 bytes.
int x25519pubkey(char *text, uint8_t key[32]);
// A 74-character "AGE-SECRET-KEY-1..." X25519 identity string: 32 bytes.
// Wipes its scratch.
int x25519privkey(char *text, uint8_t key[32]);
// A 1959-character "age1pq1..." hybrid recipient string: 1216 bytes, whose
// ML-KEM encapsulation key passes mlkem768checkek.
int pqpubkey(char *text, uint8_t key[1216]);
// A 77-character "AGE-SECRET-KEY-PQ-1..." hybrid identity string: the
// 32-byte seed. Wipes its scratch.
int pqprivkey(char *text, uint8_t seed[32]);

/// scrypt recipient ///

// wrapkey = scrypt(passphrase, salt (44 bytes), 2^workfactor, 8, 1, 32).
// Null, "scrypt: work factor out of range" outside 1..MAX_WORK_FACTOR, or
// "scrypt: <reason>" when the primitive fails or job's hook stops it
// ("scrypt: interrupted"; see scrypt()).
const char *scryptkey(uint8_t wrapkey[32], const char *passphrase, const uint8_t salt[44],
                      int32_t workfactor, const jobctl *job = nullptr);
// Appends one scrypt stanza with the given work factor. Null or a message
// (scryptkey's refusal of a work factor out of range included); nothing is
// written before the wrap key exists.
const char *scryptstanzacost(hdr *h, const uint8_t filekey[16], const char *passphrase,
                             int32_t workfactor, const jobctl *job = nullptr);
// The same with the default work factor 18.
const char *scryptstanza(hdr *h, const uint8_t filekey[16], const char *passphrase);
// Tries a passphrase: 1 with the file key written, 0 otherwise; *err gets
// scryptkey's result on every call.
int scryptgetkey(uint8_t filekey[16], const scryptpart *part, const char *passphrase,
                 const char **err, const jobctl *job = nullptr);

/// Payload stream ///
// The one-pass functions use in->job: the threads they may use (chunks
// are sealed and opened in parallel once a payload has more than one batch
// of 2 MiB; the output is the same whatever the number) and the hook they
// run between rounds of 32 MiB (stage JOB_PAYLOAD: the plaintext bytes
// released, of the plaintext's size when the input's size is known); when
// it returns non-zero they stop, with job_interrupted. An input whose
// reads may wait (bwaits: a pipe, a FIFO) is read on the caller's thread
// alone, and the hook also runs while it waits (stage JOB_WAIT). Without
// a jobctl they use the caller's thread alone and no hook. Large outputs
// are written in place (memory streams) or in bulk (files, see bulkout)
// instead of through out's buffer; out is left empty in those cases.

// One-pass: all plaintext from in, sealed chunks to out. Null or a message.
const char *plencrypt(ibuf *in, obuf *out, const uint8_t key[32]);
// One-pass: sealed chunks from in, plaintext to out. Null or a message.
// Only authenticated plaintext is written, in order; after a failure out
// holds all of it, up to the end of the last chunk that authenticated,
// however it was written (direct output included). A full chunk is also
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
// The next plaintext in place, at most the rest of the current chunk: its
// count with *p at it (valid until the next call; it counts as read); 0 at
// the end; -1 with the message in ebuf, the reader spent. Chunks are
// fetched and checked as plread does.
int64_t plview(plreader *pl, const uint8_t **p);
// Zeroes the whole record.
void plfree(plreader *pl);

// Incremental writer, for plaintext that comes in pieces: each full chunk
// is sealed and written to out once more plaintext follows it (until then
// it may be the last, whose nonce carries the flag), and plwfinish seals
// what is left as the last chunk. The output is the one plencrypt makes of
// the same plaintext. The caller owns the storage.
struct plwriter {
    uint8_t chunk[SEALED_CHUNK_SIZE];
    obuf *out;
    uint8_t key[32];
    uint8_t nonce[12];
    uint64_t fill;    // plaintext bytes waiting in chunk
    int32_t spent;    // 1 after a failure or plwfinish
};

// Prepares pw to write to out with a copy of the payload key.
void plwinit(plwriter *pw, obuf *out, const uint8_t key[32]);
// Takes n bytes: n, or -1 when a write fails or the chunk counter runs out
// (the reason in eget()). After -1 the writer is spent: every later call
// fails without writing.
int64_t plwrite(plwriter *pw, const void *src, uint64_t n);
// Seals and writes the last chunk (empty only when nothing was written).
// Null or the message. The writer is spent afterwards.
const char *plwfinish(plwriter *pw);
// Zeroes the whole record.
void plwfree(plwriter *pw);

// Opens one sealed chunk of n bytes (at most SEALED_CHUNK_SIZE) from in to
// out, which may be in itself, under the 11-byte counter in nonce[0..10]
// and the last-chunk flag its position gives (last), as the readers above
// do. A full chunk that does not open under that flag is tried under the
// other. Returns 0 with nonce[11] the flag it opened under (its plaintext
// is genuine; flagmismatch names what is wrong after it), or -1 when
// neither opens it (out untouched).
int openchunk(const uint8_t key[32], uint8_t nonce[12], uint8_t *out, const uint8_t *in,
              int64_t n, int last);
// After openchunk: null when the chunk opened under the flag its position
// gave, else "format error: data after the final chunk" (a chunk before
// the end opened as the last) or "format error: payload ends without a
// final chunk" (the chunk at the end did not open as the last).
const char *flagmismatch(const uint8_t nonce[12], int last);

/// Random-access payload reader ///
// The payload of a binary age file in a regular file, read at any
// plaintext offset. Chunk i lies at start + i * SEALED_CHUNK_SIZE and is
// sealed under counter i, so reaching any byte costs reading and opening
// the one chunk that holds it; the chunk count follows from the file's
// size, and only the last chunk may (and must) open with the last-chunk
// flag. The size of the plaintext is known once that last chunk has opened
// with it (pssize), which no one without the payload key can fake by
// cutting or extending the file. (The key's holder could make an earlier
// chunk final as well: reading refuses that chunk when it gets there.) Every byte delivered comes from a chunk that authenticated;
// a chunk that opened under the other flag is delivered and the refusal
// comes when the reader goes past it, as with plreader, and reading past
// the last chunk proves the end first. A failure does not spend the
// reader: the chunk that failed fails again when read again, and other
// chunks stay readable. The caller owns the storage; messages go to ebuf.

struct plseeker {
    uint8_t chunk[SEALED_CHUNK_SIZE];  // the chunk read, opened in place
    int32_t fd;          // borrowed, read with sys_pread only
    uint8_t key[32];
    uint64_t start;      // file offset of chunk 0
    uint64_t chunks;     // from the file's size
    uint64_t lastlen;    // sealed bytes of the last chunk
    uint64_t pos;        // plaintext offset of the next byte delivered
    uint64_t loaded;     // index of the chunk held in chunk, or UINT64_MAX
    uint64_t avail;      // its plaintext bytes
    const char *after;   // refusal due past the chunk held, or null
    int64_t size;        // plaintext size once the last chunk opened, else -1
};

// Prepares ps over the payload of a binary file whose first chunk is at
// file offset start and which ends at end (its size), with a copy of the
// payload key. Reads nothing. Null, or a message when end < start.
const char *psinit(plseeker *ps, int32_t fd, uint64_t start, uint64_t end,
                   const uint8_t key[32]);
// Where the payload's first chunk starts once decipherheader has read a
// header from the input's start: the bytes of the header, its MAC line
// and the nonce, decoded ones for armored input (for a binary file, the
// chunk's file offset). -1 when the header capture failed.
int64_t psstart(ibuf *in);
// Moves to plaintext offset pos; nothing is read until the next view. Any
// offset is allowed; past the end, reads deliver nothing.
void psseek(plseeker *ps, uint64_t pos);
// The plaintext's size, opening the last chunk when it is not known yet
// (a view taken before is then invalid): the size, or -1 with the message.
int64_t pssize(plseeker *ps);
// The plaintext at the position in place, at most the rest of its chunk:
// the count with *p at it (valid until the next call on ps; it counts as
// read); 0 at the end, proven by the last chunk; -1 with the message.
int64_t psview(plseeker *ps, const uint8_t **p);
// Delivers up to n bytes at the position: the count, fewer only at the end
// or before a failure (which the next call then reports); -1 with the
// message when the failure comes first.
int64_t psread(plseeker *ps, void *dst, uint64_t n);
// Zeroes the whole record.
void psfree(plseeker *ps);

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
// Reads an unpadded, canonical Base64 token ended by terminator, decoding
// to exactly n bytes: 1, 0 when the input does not fit (dst may hold part
// of it), -1 on a read failure. Refused at the first character past
// ceil(4n / 3) that is not the terminator.
int getb64(ibuf *in, uint8_t *dst, uint64_t n, uint8_t terminator);

/// Inspection ///
// What a file shows without any key: its header's stanzas (types, and the
// scrypt work factor) and its sizes. Positions count bytes and lines of the
// binary file, decoded for armored input.

// One stanza as seen without a key.
struct stanzaview {
    int32_t kind;        // STANZA_*
    int32_t workfactor;  // scrypt stanzas; 0 for the others
    uint32_t typelen;
    char type[STANZA_TYPE_KEPT + 1];
};

struct headerview {
    int32_t armored;  // 1 for armored input
    uint32_t count;   // stanzas in the header
    uint64_t size;    // bytes from the version line through the MAC line
};

// Reads the header of the age file in reads from its start (in captures,
// as ibinit leaves it): version line, stanzas (at most MAX_STANZAS), "---"
// and the MAC line, which is not checked. The first room stanzas go to
// views. Returns null, or a message: for a malformed header where it fails
// and why ("damaged header: stanza 3 (line 6, byte 201): invalid X25519
// share"), for malformed armor "armor format error" (armor is decoded ahead
// of the header reader, so the place is unknown); when the source or the
// capture fails, the system's text alone, with *syserr set. The capture is
// over either way.
const char *inspectheader(ibuf *in, headerview *h, stanzaview *views, uint32_t room,
                          int *syserr);
// Reads in to its end and returns the bytes it delivered (decoded, for
// armor), or -1 with the reason in ebuf (armor format error, or
// job_interrupted when in->job's hook, run every 2 MiB with stage
// JOB_COUNT, stops it) or errno.
int64_t readcount(ibuf *in);
// The plaintext size of a payload of n bytes (the 16-byte nonce and the
// sealed chunks: every chunk but the last full, the last holding at least
// its tag and empty only when it is the only one), or -1 when no payload
// has n bytes.
int64_t payloadplain(uint64_t n);

/// Drivers ///
// Each driver returns null or a message; on failure the output may hold
// partial bytes (on decryption, plaintext of chunks that authenticated) and
// is discarded by the caller.

// Writes a whole age file: one scrypt stanza when passphrase is non-null
// (r then null or empty), else one stanza per recipient, X25519 ones
// first. in->job's hook runs in scrypt, after every stanza (JOB_HEADER)
// and in the payload; when it stops the work, the result is a message
// ending in "interrupted". Refused before anything is written: more than MAX_STANZAS
// recipients, or a mix that recipientmix refuses. in is plain and not
// capturing.
const char *encipher(ibuf *in, obuf *out, const recipientset *r, const char *passphrase,
                     int32_t workfactor);
// The exact size of the file encipher writes for length bytes of plaintext
// to the recipients r, or to a passphrase (non-zero; r may be null) at
// workfactor; the armored size when armor is set. For sizing output
// buffers.
uint64_t encryptedsize(uint64_t length, const recipientset *r, int passphrase,
                       int32_t workfactor, int armor);
// encipher in two steps, for a payload written piece by piece (plwriter):
// beginencipher checks the recipients as encipher does and writes the
// header and payload nonce (after the armor's begin line), giving the
// payload key; endencipher, after the payload, flushes out and ends the
// armor. Null or the message encipher would return. job's hook, when
// given, runs in scrypt and after every stanza written, as encipher runs
// its input's.
const char *beginencipher(obuf *out, const recipientset *r, const char *passphrase,
                          int32_t workfactor, uint8_t key[32], const jobctl *job = nullptr);
const char *endencipher(obuf *out);
// encipher to the recipients r.
const char *age_encipher(ibuf *in, obuf *out, const recipientset *r);
// encipher to a passphrase with 2^workfactor scrypt cost.
const char *age_encipher_passphrase(ibuf *in, obuf *out, const char *passphrase,
                                    int32_t workfactor);

// Parses every stanza up to "---", trying the identities on the X25519 and
// hybrid stanzas of their type until one opens (*found = 1, filekey
// written); a scrypt stanza also sets *found. *st holds the last stanza
// read. in->job's hook runs after every identity tried (JOB_HEADER, the
// count tried so far); when it stops the work, the result is
// job_interrupted.
const char *readstanzas(ibuf *in, uint8_t filekey[16], stanza *st, const identityset *ids,
                        int *found);
// Checks the header MAC over the captured header, then decrypts the payload.
const char *finishdecipher(ibuf *in, obuf *out, const uint8_t filekey[16]);
// Decrypts with the identities, tried in order. in captures from its start.
const char *age_decipher(ibuf *in, obuf *out, const identityset *ids);
// The header alone, as age_decipher (passphrase null) or
// age_decipher_passphrase (passphrase non-null) reads it: stanzas, header
// MAC and payload nonce. Null with the payload key in key and in at the
// payload's first byte, for plinit; else the message those would return.
const char *decipherheader(ibuf *in, const identityset *ids, const char *passphrase,
                           uint8_t key[32]);
// Decrypts a file whose only stanza is scrypt; work factors above 22 are
// refused before any scrypt work. in->job's hook runs in scrypt too.
const char *age_decipher_passphrase(ibuf *in, obuf *out, const char *passphrase);

// The size of the plaintext in the age file that in reads from its start,
// found without any key: the header is parsed but not opened, and the
// payload counted (readcount, with its hook, unless in is a plain memory
// stream). -1 when the file cannot decrypt to anything (its header does
// not parse, or its payload is not a sequence of chunks) or the hook
// stopped the count. Decryption that succeeds writes exactly this many
// bytes. in should not capture.
int64_t plainsize(ibuf *in);

#endif
