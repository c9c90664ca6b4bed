// Streams and encodings: descriptors naming a file or a memory stream, the
// buffered output record with the ASCII armor writer, the buffered input
// record with armor detection, armor decoding and header capture, and the
// Base64 and Bech32 codecs.
//
// Calling order:
//   output: set obuf's fd, fill = 0 and armor yourself -> bwrite ... ->
//           bflush once -> wipe the record;
//   input:  ibinit -> bread / bpeek ... -> recstop (once, after the header)
//           -> bread / bpeek ... -> ibfree.
// Stream functions return -1 on failure. They store a message in ebuf only
// for malformed armor ("armor format error"), for a failed header capture
// (at recstop) and for a wait for input that a hook stopped
// (job_interrupted); otherwise eget() gives the system's text. The buffer
// records keep the system's error of a failed read or write of their
// descriptor (syserr), so that their owner can tell a failure of its
// files from one of the data. The codecs return 1 or 0, store nothing and
// allocate nothing.
#ifndef TARNWELL_STREAM_H
#define TARNWELL_STREAM_H

#include <cstddef>
#include <cstdint>

/// Descriptors and memory streams ///
// A descriptor >= 0 is a file descriptor; -2 .. -9 name memory-stream slots
// 0 .. 7 (descriptor = -2 - slot); -1 and anything below -9 are invalid.

// Opens a read stream over the caller's bytes, borrowed in place until
// memclose. Returns its descriptor, or -1 when all eight slots are taken.
int32_t memopen_read(const void *bytes, uint64_t length);
// Opens an empty, growing write stream, or returns -1. The block starts at
// 4096 bytes and doubles; a block given up by growth is wiped first.
int32_t memopen_write();
// Opens a write stream over the caller's block of capacity bytes, written
// from its start and never grown: a write past its end fails with ENOSPC.
// The block stays the caller's: memclose neither wipes nor frees it.
// Returns the descriptor, or -1 when all eight slots are taken.
int32_t memopen_into(void *block, uint64_t capacity);
// Sets the size of a write stream's first block, for a caller that knows
// about how much it will write: one allocation then replaces a chain of
// doublings. It takes effect at the first write, so a stream that is never
// written allocates nothing. Returns 0, or -1 for anything but a write
// stream that has not allocated yet.
int memhint(int32_t fd, uint64_t n);
// The stream's bytes and their count (read position ignored); null and 0
// for an invalid descriptor, a closed slot or a write stream never written.
uint8_t *memdata(int32_t fd, uint64_t *length);
// Closes a stream, wiping and freeing a write stream's whole block (unless
// the caller lent it). Invalid descriptors and closed slots are ignored.
void memclose(int32_t fd);
// A read stream's unread bytes in place: their count, with *p at them
// (borrowed like the stream's bytes); they count as read. -1 for anything
// but a read stream.
int64_t memtake(int32_t fd, const uint8_t **p);
// Room for n more bytes at a write stream's end, made as a write would make
// it: its address, valid until the stream grows or closes; nothing there
// counts as written until memcommit. Null with errno when the room cannot
// be had.
uint8_t *memroom(int32_t fd, uint64_t n);
// Counts n bytes put at memroom's address as written: 0, or -1 when the
// stream has no such room.
int memcommit(int32_t fd, uint64_t n);
// Reads up to n bytes: the count, 0 at the end, -1 on failure.
int64_t ageread(int32_t fd, void *buf, uint64_t n);
// ageread for a source that may make a reader wait (a pipe, a FIFO, a
// terminal): a descriptor is first waited on (sys_wait_read) in slices of
// WAIT_SLICE_MS, with job's hook (stage JOB_WAIT) run between them; when
// the hook stops the wait, the result is -1 with job_interrupted in ebuf
// and errno EINTR. Memory streams never wait.
const int WAIT_SLICE_MS = 25;
struct jobctl;
int64_t agereadwait(int32_t fd, void *buf, uint64_t n, const jobctl *job);
// Writes up to n bytes: the count taken, -1 on failure.
int64_t agewrite(int32_t fd, const void *buf, uint64_t n);

/// Buffered output and armor writer ///

// Bytes that plain mode gathers before it writes.
const uint64_t OBUF_PLAIN = 8192;

// Output record. The owner sets fd, fill = 0 and armor before the first
// write (and syserr = 0 when it will look at it) and wipes the whole record
// when done; there is no init function.
struct obuf {
    int32_t fd;
    uint64_t fill;
    int32_t armor;       // non-zero: armored mode
    int32_t syserr;      // errno of a write to fd that failed (the record's
                         // own, or bulk output's over its descriptor); never
                         // read here
    uint8_t buf[12288];  // plain mode uses the first 8192 bytes
};

// "-----BEGIN AGE ENCRYPTED FILE-----\n" (35 bytes) and
// "-----END AGE ENCRYPTED FILE-----\n" (33 bytes), NUL-terminated.
extern const char armorfirst[36];
extern const char armorlast[34];

// Queues n bytes. Returns -1 on failure, any other value on success.
int64_t bwrite(obuf *ob, const void *buf, uint64_t n);
// Writes out what is waiting (in armored mode this ends the Base64 body).
// Returns the bytes written to the descriptor, or -1 (fill is 0 either way).
int64_t bflush(obuf *ob);
// Writes all n bytes straight to fd. Returns n, or -1.
int64_t writeall(int32_t fd, const void *buf, uint64_t n);
// writeall to ob's descriptor, past its buffer and armor (the armor's
// begin and end lines, around the body): n, or -1 with errno in syserr.
int64_t bpass(obuf *ob, const void *buf, uint64_t n);

/// Buffered input, armor reader and header capture ///

enum { ARMOR_PLAIN = 0, ARMOR_ARMORED = 1, ARMOR_UNKNOWN = 2 };

struct ibuf {
    int32_t fd;               // borrowed, never closed here
    int32_t eof;              // 1 once the input has ended: a source read returned
                              // 0 (plain), or all armored data is decoded
    int32_t armor;            // ARMOR_*; the owner may set ARMOR_PLAIN before reading
    int32_t capture;          // non-zero while consumed bytes are captured
    const char *capfail;      // first capture failure, or null; a constant or
                              // eget()'s text of that moment, never owned
    uint64_t pos;             // next byte of buf to deliver
    uint64_t fill;            // bytes valid in buf
    uint64_t rawpos;          // next unread byte of raw (armored)
    uint64_t rawfill;         // bytes valid in raw (armored)
    int32_t rawend;           // 1 once a source read returned 0 (armored)
    int32_t phase;            // armored: begin line, body, last line read, done
    uint8_t buf[8192];        // delivered bytes (decoded, for armor)
    uint8_t raw[8192];        // armored text read ahead of decoding
    uint8_t *caparea;         // captured header bytes (heap)
    uint64_t caplen;
    uint64_t capcap;          // 0 until the first capture append
    const jobctl *job;        // the threads and hook of the call: for the payload
                              // engine, and here for waits on the source
    int32_t waits;            // the source may make reads wait (agereadwait):
                              // -1 until the first read finds out
    int32_t syserr;           // errno of a source read that failed, or 0
};

// Prepares ib over fd: armor undetermined, capture on, no jobctl (one
// thread, no hook), no failure. Allocates nothing.
void ibinit(ibuf *ib, int32_t fd);
// Wipes and frees the capture area, then wipes the record. Does not close fd.
void ibfree(ibuf *ib);
// Delivers up to n bytes: n, fewer only at the end of input, or -1. Plain
// input outside the header capture goes straight from the source to buf
// once the record's buffer is empty, in one read per call where the source
// allows.
int64_t bread(ibuf *ib, void *buf, uint64_t n);
// Stores the next byte in *c without consuming it: 1, 0 at the end, or -1.
int64_t bpeek(ibuf *ib, uint8_t *c);
// Ends the header capture and returns exactly the bytes consumed since
// ibinit (decoded, for armored input), their count in *length; stable until
// ibfree. Null with the message in ebuf when the capture failed. A later
// call returns the same bytes.
const uint8_t *recstop(ibuf *ib, uint64_t *length);

/// Bulk payload I/O ///
// The payload engine moves batches of megabytes. Memory streams are read
// and written in place, files in large calls: through the page cache, or
// for large outputs around it (O_DIRECT), which saves the kernel's copy and
// its page allocation and sends the data on to the disk as it goes.

// Readies plain file input for bulk reading (it is read once, front to
// back: the kernel may read further ahead) and returns the bytes still to
// come, those the record holds included, for a regular file; -1 for any
// other input.
int64_t bulkin(ibuf *ib);
// 1 when reading ib may wait for its source (a descriptor that is no
// regular file: a pipe, a FIFO, a terminal), whose reads then run ib's
// hook while they wait; 0 otherwise.
int bwaits(ibuf *ib);
// All of a plain memory-stream input's unread bytes in place (those the
// record holds first): *p points at them, borrowed like the stream's bytes;
// they count as read. Returns their count, or -1 (nothing read) for any
// other input or while the header is captured.
int64_t bview(ibuf *ib, const uint8_t **p);
// Room for n bytes in place when ob writes a plain memory stream: flushes
// what ob holds and returns memroom's address, null (errno set) when the
// room cannot be had; null with errno EBADF for any other output. Nothing
// counts as written before bcommit(ob, count): 0 or -1.
uint8_t *bspace(obuf *ob, uint64_t n);
int64_t bcommit(obuf *ob, uint64_t n);

// Block size of direct output: the alignment of its offsets, lengths and
// buffers, and the room callers of bulkwrite leave before their data.
const uint64_t BULK_ALIGN = 4096;
// Outputs of at least this many bytes go around the page cache.
const uint64_t BULK_DIRECT_MIN = 8 << 20;

// Bulk output to a file. The part of the last block that a batch leaves
// unfinished waits in carry until the next batch, or bulkclose.
struct bulkout {
    int32_t fd;
    int32_t *syserr;  // the output record's, set when a write fails
    int32_t direct;   // 0: plain writes; 1: O_DIRECT wanted; 2: on
    uint64_t offset;  // file offset of the next byte handed to bulkwrite
    uint64_t synced;  // plain writes: where writeback was last started
    uint64_t carried; // bytes waiting in carry (direct)
    uint8_t carry[BULK_ALIGN];
};

// Starts bulk output on ob's descriptor, a file, after flushing ob; expected
// is the size the caller expects to write (0: unknown), which decides
// whether direct output is tried. Returns 0 or -1.
int bulkopen(bulkout *bo, obuf *ob, uint64_t expected);
// Writes n bytes at p. The address p must be congruent to bo->offset
// modulo BULK_ALIGN, and the BULK_ALIGN bytes before p are scratch that
// the call may overwrite. Returns n, or -1.
int64_t bulkwrite(bulkout *bo, uint8_t *p, uint64_t n);
// Switches direct output off and, with keep set, writes what waits in
// carry: 0 or -1. Wipes the record either way. The carry holds bytes
// handed to bulkwrite, which the caller has released: it keeps them after
// a failure of its own too.
int bulkclose(bulkout *bo, int keep);

/// Base64 (RFC 4648, standard alphabet) ///
// Unwrapped form (wrap == 0): no padding, no newlines.
// Wrapped form: "=" padding, lines of 64 characters each ended by "\n".

// Encodes length bytes into out (no NUL) and stores the character count.
// Sizes: unwrapped 4*(n/3) + {0,2,3}[n%3]; wrapped 4*ceil(n/3) +
// ceil(4*ceil(n/3)/64), and 1 for n = 0.
void base64encode(const uint8_t *data, char *out, uint64_t length, uint64_t *outlength,
                  int32_t wrap);
// Strict canonical decoding. Returns 1 with *outlength set, or 0 (outlength
// untouched, out may hold partial output). out needs ceil(3*length/4) bytes.
int32_t base64decode(const char *text, uint8_t *out, uint64_t length, uint64_t *outlength,
                     int32_t wrap);

/// Bech32 (BIP 173, checksum constant 1) ///

// The longest string BIP 173 allows. Key strings keep to it, except the
// hybrid post-quantum recipient string (1959 characters), whose encoder and
// decoder pass its own length as the limit.
const uint64_t BECH32_MAXLEN = 90;

// Encodes data under the human-readable part hrp (copied as given) into out
// (maxlen + 1 bytes: at most maxlen characters and a NUL). Returns 1, or 0
// when the result would exceed maxlen characters or hrp holds a byte
// outside 33..126. maxlen is below 2^32.
int32_t bech32encode(const char *hrp, const uint8_t *data, uint64_t length, char *out,
                     uint64_t maxlen = BECH32_MAXLEN);
// Decodes text in place (upper-case letters are lowered, also on refusal).
// Returns 1 with the bytes in out (at most 5 * (maxlen - 8) / 8: 51 for the
// default limit), their count in *outlength and the separator position in
// *hrplength; 0 on refusal. Refused beside what BIP 173 refuses: text
// longer than maxlen, and non-zero bits left over after the last byte, so
// that every byte string has exactly one spelling.
int32_t bech32decode(char *text, uint8_t *out, uint64_t *outlength, uint64_t *hrplength,
                     uint64_t maxlen = BECH32_MAXLEN);

#ifdef TARNWELL_TEST_HOOKS
// Called by memclose with a write stream's block after wiping and before
// freeing it, so tests can observe the wipe.
extern void (*memclose_observer)(const uint8_t *block, uint64_t capacity);
#endif

#endif
