// Encrypted R objects, streamed. Saving serialises the object (XDR,
// version 3, as saveRDS does) through R's output stream hooks into a gzip
// deflater, or straight on, and from there into the payload writer, whose
// sealed chunks go to an output file that is named only once complete.
// Reading runs the other way: the header is opened, the payload reader
// releases authenticated chunks one at a time, an inflater undoes gzip
// when the plaintext starts with its magic bytes, and R's input stream
// hooks unserialise from that. Neither side ever holds more than a few
// hundred KiB of the serialisation, and every buffer that held some is
// wiped.
//
// R's serialisation calls back into this file and may run R code of its
// own (an ALTREP class's methods, loading a namespace, a warning turned
// into an error), so it runs under R_UnwindProtect: when R unwinds out of
// it, the cleanup discards the output file and wipes and frees the state.
// A failure of our own inside a callback (a write, an authentication, the
// inflater) ends the (un)serialisation by signalling a condition of class
// "tarnwell_stream" (fields message and kind), which the R functions turn
// into the package's condition. Every frame an unwind passes holds plain
// data only.
#include <zlib.h>

#include <R_ext/Rdynload.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

namespace {

// Serialised bytes gathered before they go on: R writes many pieces of a
// few bytes each.
const uint64_t STAGE_SIZE = 65536;

/// zlib's memory ///
// Through the platform layer, each block with its size in front, so that
// it is wiped when freed: the deflater's window and the inflater's hold
// plaintext.

const size_t ZHEAD = 16;

voidpf zalloc(voidpf, uInt items, uInt size)
{
    size_t n = static_cast<size_t>(items) * size;
    if (size != 0 && n / size != items)
        return Z_NULL;
    uint8_t *p = static_cast<uint8_t *>(sys_malloc(n + ZHEAD));
    if (!p)
        return Z_NULL;
    memcpy(p, &n, sizeof n);
    return p + ZHEAD;
}

void zfree(voidpf, voidpf address)
{
    if (!address)
        return;
    uint8_t *p = static_cast<uint8_t *>(address) - ZHEAD;
    size_t n;
    memcpy(&n, p, sizeof n);
    wipe(p, n + ZHEAD);
    sys_free(p);
}

void zprepare(z_stream *z)
{
    memset(z, 0, sizeof *z);
    z->zalloc = zalloc;
    z->zfree = zfree;
}

/// Shared ///

// Ends the (un)serialisation that is running with the condition that
// tw_save_rds() and tw_read_rds() turn into a tarnwell_error of kind.
// Unwinds: the caller holds nothing but plain data.
[[noreturn]] void streamstop(const char *kind, const char *message)
{
    SEXP cond = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
    SET_VECTOR_ELT(cond, 1, Rf_mkString(kind));
    SEXP names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(cond, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("kind"));
    SEXP cls = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    SET_STRING_ELT(cls, 0, Rf_mkChar("tarnwell_stream"));
    SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
    SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    Rf_error("unreachable");  // stop() does not return
}

/// Saving ///

struct saver {
    outfile target;
    int opened;        // target is open
    obuf out;
    plwriter pw;
    z_stream z;
    int zopen;         // z is a deflater
    uint64_t staged;   // bytes waiting in stage
    uint64_t counted;  // bytes since the last interrupt check
    SEXP object;
    const char *kind;  // of the failure in msg
    char msg[PATHMSG_MAX];
    uint8_t stage[STAGE_SIZE];
    uint8_t zout[STAGE_SIZE];
};

// Closes and wipes everything; the output is discarded unless committed.
void saverfree(saver *sv)
{
    if (sv->zopen)
        deflateEnd(&sv->z);
    if (sv->opened)
        age_discard_output(&sv->target);
    wipe(sv, sizeof *sv);
    sys_free(sv);
}

// A failed write of the output: its cause and the path, as every write
// of a file names it. Returns -1.
int saverwritefail(saver *sv, const char *cause)
{
    sv->kind = "io";
    pathmessage(sv->msg, cause, sv->target.target);
    return -1;
}

// Sends n serialised bytes on: through the deflater when there is one
// (finish: its last bytes and trailer), then into the payload writer.
// Returns 0, or -1 with the failure in kind and msg.
int saversend(saver *sv, const uint8_t *p, uint64_t n, int finish)
{
    if (!sv->zopen)
        return n && plwrite(&sv->pw, p, n) < 0 ? saverwritefail(sv, eget()) : 0;
    sv->z.next_in = const_cast<Bytef *>(p);
    sv->z.avail_in = static_cast<uInt>(n);
    for (;;) {
        sv->z.next_out = sv->zout;
        sv->z.avail_out = sizeof sv->zout;
        int r = deflate(&sv->z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) {
            sv->kind = "internal";
            copytext(sv->msg, sizeof sv->msg, "failed to compress");
            return -1;
        }
        uint64_t have = sizeof sv->zout - sv->z.avail_out;
        if (have && plwrite(&sv->pw, sv->zout, have) < 0)
            return saverwritefail(sv, eget());
        if (finish ? r == Z_STREAM_END : sv->z.avail_out != 0)
            return 0;
    }
}

// R's output hooks. A failure ends the serialisation.
void saverbytes(R_outpstream_t stream, void *buf, int n)
{
    saver *sv = static_cast<saver *>(stream->data);
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t len = n > 0 ? static_cast<uint64_t>(n) : 0;
    if (interrupt_due(&sv->counted, len))
        streamstop("interrupt", job_interrupted);
    if (sv->staged + len <= STAGE_SIZE) {
        memcpy(sv->stage + sv->staged, p, len);
        sv->staged += len;
        return;
    }
    int r = saversend(sv, sv->stage, sv->staged, 0);
    sv->staged = 0;
    if (r == 0 && len >= STAGE_SIZE / 2) {
        r = saversend(sv, p, len, 0);
    } else if (r == 0) {
        memcpy(sv->stage, p, len);
        sv->staged = len;
    }
    if (r < 0)
        streamstop(sv->kind, sv->msg);
}

void saverchar(R_outpstream_t stream, int c)
{
    uint8_t b = static_cast<uint8_t>(c);
    saverbytes(stream, &b, 1);
}

// R's hook for external pointers and environments met while serialising:
// an identity handle, anywhere in the object, ends the save (its keys are
// never serialised, and a handle without them could never work). Nothing
// else is changed: the bytes are those saveRDS() writes.
SEXP saverhook(SEXP s, SEXP)
{
    if (TYPEOF(s) == EXTPTRSXP && R_ExternalPtrTag(s) == Rf_install("age_identity_ptr"))
        streamstop("encrypt", identity_unsaved);
    return R_NilValue;
}

SEXP saverbody(void *data)
{
    saver *sv = static_cast<saver *>(data);
    R_outpstream_st stream;
    R_InitOutPStream(&stream, reinterpret_cast<R_pstream_data_t>(sv), R_pstream_xdr_format, 3,
                     saverchar, saverbytes, saverhook, R_NilValue);
    R_Serialize(sv->object, &stream);
    return R_NilValue;
}

void saverunwound(void *data, Rboolean jump)
{
    if (jump)
        saverfree(static_cast<saver *>(data));
}

// The whole save after the argument checks: recipients r, or passphrase
// at workfactor. keys (the recipients' block, or null) is freed once the
// header is written. Returns the result pair; unwinds when R does, with
// nothing left behind.
SEXP save(SEXP object, const char *path, const recipientset *r, const char *passphrase,
          int workfactor, int armor, int compress, int replace, void *keys)
{
    SEXP token = Rf_protect(R_MakeUnwindCont());
    saver *sv = static_cast<saver *>(sys_malloc(sizeof(saver)));
    if (!sv) {
        sys_free(keys);
        Rf_unprotect(1);
        return result_error("internal", "out of memory");
    }
    memset(sv, 0, sizeof *sv);
    sv->object = object;
    sv->kind = "io";
    int ok = open_output(&sv->target, path, replace, OUTPUT_SHARED, sv->msg) == 0;
    if (ok) {
        sv->opened = 1;
        sv->out.fd = sv->target.fd;
        sv->out.armor = armor;
        uint8_t key[32];
        // The header's long work (scrypt, many stanzas) under the routine
        // hook, which takes a user interrupt and draws scrypt's bar; the
        // job ends before R's serialisation runs, which may unwind.
        hostjob job;
        job_begin(&job, "Saving");
        const char *err = beginencipher(&sv->out, r, passphrase, workfactor, key, &job.job);
        if (job_end(&job)) {
            if (!err)
                wipe(key, sizeof key);
            sv->kind = "interrupt";
            copytext(sv->msg, sizeof sv->msg, job_interrupted);
            ok = 0;
        } else if (err) {
            sv->kind = "encrypt";
            copytext(sv->msg, sizeof sv->msg, err);
            ok = 0;
        } else {
            plwinit(&sv->pw, &sv->out, key);
            wipe(key, sizeof key);
        }
    }
    sys_free(keys);
    if (ok && compress) {
        // A gzip member exactly as R's gzfile() writes it: level 6, a
        // 32 KiB window, memory level 9, a header without name or time.
        zprepare(&sv->z);
        int z = deflateInit2(&sv->z, 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
        if (z != Z_OK) {
            sv->kind = "internal";
            copytext(sv->msg, sizeof sv->msg,
                     z == Z_MEM_ERROR ? "out of memory" : "failed to compress");
            ok = 0;
        } else {
            sv->zopen = 1;
        }
    }
    if (ok) {
        R_UnwindProtect(saverbody, sv, saverunwound, sv, token);
        const char *err = nullptr;
        if (saversend(sv, sv->stage, sv->staged, 1) < 0) {
            ok = 0;
        } else if ((err = plwfinish(&sv->pw))) {
            ok = saverwritefail(sv, err) == 0;
        } else if ((err = endencipher(&sv->out))) {
            // "failed to encrypt: <cause>": the cause is named with the
            // path, as for the writes before.
            const char *cause = strstr(err, ": ");
            ok = saverwritefail(sv, cause ? cause + 2 : err) == 0;
        } else {
            sv->opened = 0;
            ok = commit_output(&sv->target, sv->msg) == 0;
        }
    }
    char msg[PATHMSG_MAX];
    copytext(msg, sizeof msg, sv->msg);
    const char *kind = sv->kind;
    saverfree(sv);
    Rf_unprotect(1);
    return ok ? result_ok(Rf_ScalarLogical(1)) : result_error(kind, msg);
}

/// Reading ///

enum { RDS_PLAIN = 0, RDS_GZIP = 1 };

struct reader {
    int fd;
    const char *path;
    ibuf in;
    plreader pl;
    // The payload's job: its hook takes interrupts (it draws no bar) at
    // every chunk opened and every piece inflated, and while a pipe makes
    // reads wait, up to the last byte after the object.
    hostjob job;
    z_stream z;
    int zopen;            // z is an inflater
    int format;           // RDS_*; -1 until the first bytes are seen
    int inend;            // the payload has ended
    const uint8_t *next;  // serialised bytes waiting
    uint64_t left;
    int started;          // R has read the serialisation's first bytes
    int zdamaged;         // the inflater failed after its last output (zlib's text in msg)
    int failed;           // the unserialisation ended with the failure in kind, msg
    const char *kind;     // of the failure in msg
    char msg[PATHMSG_MAX];
    uint8_t zout[STAGE_SIZE];
};

void readerfree(reader *rd)
{
    if (rd->zopen)
        inflateEnd(&rd->z);
    plfree(&rd->pl);
    ibfree(&rd->in);
    if (rd->fd >= 0)
        sys_close(rd->fd);
    wipe(rd, sizeof *rd);
    sys_free(rd);
}

// The failure's text, "failed to decrypt: <what>", in msg. Returns -1.
int64_t readerfail(reader *rd, const char *what)
{
    rd->kind = "decrypt";
    snprintf(rd->msg, sizeof rd->msg, "failed to decrypt: %s", what);
    return -1;
}

// The user's interrupt, taken by the payload's hook. Returns -1.
int64_t readerstopped(reader *rd)
{
    rd->kind = "interrupt";
    copytext(rd->msg, sizeof rd->msg, job_interrupted);
    return -1;
}

// Authentic plaintext that is not an R object as saveRDS() writes it (or
// one R cannot read): kind "content", never a decryption failure. Returns
// -1.
int64_t readercontent(reader *rd, const char *what)
{
    rd->kind = "content";
    snprintf(rd->msg, sizeof rd->msg, "the content is not an R object as saveRDS() writes it: %s",
             what);
    return -1;
}

// The next authenticated plaintext in place: its count, 0 at the end, or
// -1 with the failure in kind and msg.
int64_t readerpayload(reader *rd, const uint8_t **p)
{
    if (rd->inend)
        return 0;
    if (jobpoll(&rd->job.job, JOB_PAYLOAD, 0, 0))
        return readerstopped(rd);
    int64_t n = plview(&rd->pl, p);
    if (n < 0 && rd->job.stopped)
        return readerstopped(rd);
    if (n < 0 && rd->in.syserr) {
        // The file failed, not its content.
        rd->kind = "io";
        pathmessage(rd->msg, strerror(rd->in.syserr), rd->path);
        return -1;
    }
    if (n < 0)
        return readerfail(rd, eget());
    if (n == 0)
        rd->inend = 1;
    return n;
}

// Reads the rest of the payload, authenticating it, without looking at it
// (readRDS() does not look past the object either). 0, or -1 with the
// failure in kind and msg.
int readerdrain(reader *rd)
{
    const uint8_t *p;
    int64_t n;
    while ((n = readerpayload(rd, &p)) > 0) {
    }
    return n == 0 ? 0 : -1;
}

// The format, from the payload's first bytes (a gzip member, or the
// serialisation as it is), with the inflater set up for gzip. The first
// chunk holds them all unless the payload is shorter. 0, or -1.
int readerformat(reader *rd, const uint8_t *p, uint64_t n)
{
    static const uint8_t xz[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    if (n >= 3 && memcmp(p, "BZh", 3) == 0)
        return static_cast<int>(readercontent(rd, "it is compressed with bzip2; "
                                                  "only gzip and uncompressed objects are read"));
    if (n >= 6 && memcmp(p, xz, 6) == 0)
        return static_cast<int>(readercontent(rd, "it is compressed with xz; "
                                                  "only gzip and uncompressed objects are read"));
    rd->format = n >= 2 && p[0] == 0x1f && p[1] == 0x8b ? RDS_GZIP : RDS_PLAIN;
    if (rd->format == RDS_PLAIN)
        return 0;
    zprepare(&rd->z);
    int z = inflateInit2(&rd->z, 15 + 16);
    if (z != Z_OK)
        return static_cast<int>(readerfail(rd, z == Z_MEM_ERROR ? "out of memory"
                                                                : "failed to decompress"));
    rd->zopen = 1;
    return 0;
}

// Makes serialised bytes wait in next/left: their count, 0 at the end of
// the serialisation (for gzip, once the last member's trailer has checked
// out), or -1 with the failure in msg.
int64_t readerfill(reader *rd)
{
    if (rd->format == RDS_PLAIN) {
        int64_t n = readerpayload(rd, &rd->next);
        rd->left = n > 0 ? static_cast<uint64_t>(n) : 0;
        return n;
    }
    for (;;) {
        if (rd->zdamaged)
            return -1;
        if (rd->z.avail_in == 0 && !rd->inend) {
            const uint8_t *p;
            int64_t n = readerpayload(rd, &p);
            if (n < 0)
                return -1;
            rd->z.next_in = const_cast<Bytef *>(p);
            rd->z.avail_in = static_cast<uInt>(n);
        }
        if (rd->z.avail_in == 0 && rd->inend && rd->zopen == 2)
            return 0;  // the last member ended with the payload
        if (rd->zopen == 2) {
            // Another member follows the one that ended.
            inflateReset(&rd->z);
            rd->zopen = 1;
        }
        // Inflating needs no new input for long (a member of zeros grows
        // a thousandfold): the hook every piece.
        if (jobpoll(&rd->job.job, JOB_PAYLOAD, 0, 0))
            return readerstopped(rd);
        rd->z.next_out = rd->zout;
        rd->z.avail_out = sizeof rd->zout;
        int r = inflate(&rd->z, Z_NO_FLUSH);
        uint64_t have = sizeof rd->zout - rd->z.avail_out;
        if (r == Z_STREAM_END) {
            rd->zopen = 2;
        } else if (r == Z_BUF_ERROR && rd->inend) {
            return readercontent(rd, "its gzip data ends early");
        } else if (r == Z_MEM_ERROR) {
            return readerfail(rd, "out of memory");
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            // What was inflated before the damage (a bad trailer comes
            // after all of it) is handed on first, as R's gzfile() does:
            // an object complete by then is read, as readRDS() reads it.
            char what[256];
            snprintf(what, sizeof what, "its gzip data is damaged (%s)",
                     rd->z.msg ? rd->z.msg : "bad data");
            readercontent(rd, what);
            rd->zdamaged = 1;
            if (!have)
                return -1;
        }
        if (have) {
            rd->next = rd->zout;
            rd->left = have;
            return static_cast<int64_t>(have);
        }
    }
}

// Ends the unserialisation with the failure in kind and msg, as a
// condition that readercaught() takes; the job ends after it (R's newline
// after an interrupt). Unwinds.
[[noreturn]] void readerstop(reader *rd)
{
    streamstop(rd->kind, rd->msg);
}

// R's input hooks. The end of the serialisation or a failure ends the
// unserialisation. Each refill runs the payload's hook, at most every
// 64 KiB of what R reads.
void readerbytes(R_inpstream_t stream, void *buf, int n)
{
    reader *rd = static_cast<reader *>(stream->data);
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t want = n > 0 ? static_cast<uint64_t>(n) : 0;
    while (want > 0) {
        if (rd->left == 0) {
            int64_t got = readerfill(rd);
            if (got == 0)
                readercontent(rd, "it ends early");
            if (got <= 0)
                readerstop(rd);
        }
        uint64_t k = rd->left < want ? rd->left : want;
        memcpy(p, rd->next, k);
        rd->next += k;
        rd->left -= k;
        p += k;
        want -= k;
    }
    // R's first read is the format's two bytes ("X\n", "A\n", "B\n", or
    // "\nA" after an ASCII file's stray newline): anything else is not a
    // serialisation, which is said here rather than in R's words.
    if (!rd->started) {
        rd->started = 1;
        const uint8_t *b = static_cast<uint8_t *>(buf);
        int format = n >= 2 && ((b[1] == '\n' && (b[0] == 'X' || b[0] == 'A' || b[0] == 'B')) ||
                                (b[0] == '\n' && b[1] == 'A'));
        if (!format) {
            readercontent(rd, "it does not start as a serialisation does");
            readerstop(rd);
        }
    }
}

int readerchar(R_inpstream_t stream)
{
    uint8_t b;
    readerbytes(stream, &b, 1);
    return b;
}

SEXP readerunserialize(void *data)
{
    reader *rd = static_cast<reader *>(data);
    R_inpstream_st stream;
    R_InitInPStream(&stream, reinterpret_cast<R_pstream_data_t>(rd), R_pstream_any_format,
                    readerchar, readerbytes, nullptr, R_NilValue);
    return R_Unserialize(&stream);
}

// An error that ended the unserialisation: ours (a tarnwell_stream
// condition, already in kind and msg) or R's own (the content is then not
// an object R can read, in R's words).
SEXP readercaught(SEXP cond, void *data)
{
    reader *rd = static_cast<reader *>(data);
    rd->failed = 1;
    if (!Rf_inherits(cond, "tarnwell_stream")) {
        SEXP call = Rf_protect(Rf_lang2(Rf_install("conditionMessage"), cond));
        SEXP text = Rf_protect(Rf_eval(call, R_BaseEnv));
        const char *said = arg_text(text);
        rd->kind = "content";
        snprintf(rd->msg, sizeof rd->msg, "the content could not be read as an R object: %s",
                 said ? said : "unknown error");
        Rf_unprotect(2);
    }
    return R_NilValue;
}

// The unserialisation, with its errors caught (see readercaught); R's
// interrupts and other conditions pass.
SEXP readerbody(void *data)
{
    return R_tryCatchError(readerunserialize, data, readercaught, data);
}

void readerunwound(void *data, Rboolean jump)
{
    if (jump)
        readerfree(static_cast<reader *>(data));
}

// The whole read after the argument checks: with the identities ids, or
// with passphrase. The object is returned only once the rest of the
// payload has been read and authenticated (and the gzip trailer checked).
SEXP readobject(const char *path, const identityset *ids, const char *passphrase)
{
    SEXP token = Rf_protect(R_MakeUnwindCont());
    reader *rd = static_cast<reader *>(sys_malloc(sizeof(reader)));
    if (!rd) {
        Rf_unprotect(1);
        return result_error("internal", "out of memory");
    }
    memset(rd, 0, sizeof *rd);
    rd->format = -1;
    rd->path = path;
    rd->kind = "decrypt";
    int ok = 1;
    if ((rd->fd = sys_open_read(path)) < 0) {
        pathmessage(rd->msg, strerror(errno), path);
        rd->kind = "io";
        ok = 0;
    }
    ibinit(&rd->in, rd->fd);
    uint8_t key[32];
    const char *err = nullptr;
    if (ok) {
        // The header's job may draw scrypt's bar; it ends before R's
        // unserialisation runs, which may unwind.
        hostjob job;
        job_begin(&job, "Reading");
        rd->in.job = &job.job;
        err = decipherheader(&rd->in, ids, passphrase, key);
        rd->in.job = nullptr;
        if (job_end(&job)) {
            if (!err)
                wipe(key, sizeof key);
            err = job_interrupted;
            rd->kind = "interrupt";
        } else if (err && rd->in.syserr) {
            err = pathmessage(rd->msg, strerror(rd->in.syserr), path);
            rd->kind = "io";
        }
    }
    if (err) {
        if (err != rd->msg)
            copytext(rd->msg, sizeof rd->msg, err);
        ok = 0;
    } else if (ok) {
        job_begin(&rd->job, "Reading");
        rd->job.show = 0;
        rd->in.job = &rd->job.job;
        plinit(&rd->pl, &rd->in, key);
        wipe(key, sizeof key);
        const uint8_t *p;
        int64_t n = readerpayload(rd, &p);
        ok = n >= 0 && readerformat(rd, p, static_cast<uint64_t>(n)) == 0;
        if (ok && rd->format == RDS_GZIP) {
            rd->z.next_in = const_cast<Bytef *>(p);
            rd->z.avail_in = static_cast<uInt>(n);
        } else if (ok) {
            rd->next = p;
            rd->left = static_cast<uint64_t>(n);
        }
    }
    SEXP object = R_NilValue;
    int protects = 1;
    if (ok || strcmp(rd->kind, "content") == 0) {
        if (ok) {
            object = Rf_protect(R_UnwindProtect(readerbody, rd, readerunwound, rd, token));
            protects++;
        }
        // The rest of the payload is read to its end: nothing is returned
        // from a payload that does not authenticate whole, and content
        // that is not an R object is said to be so only once it is known
        // to be authentic (else the file was changed).
        int content = !ok || (rd->failed && strcmp(rd->kind, "content") == 0);
        ok = !rd->failed && ok;
        if ((ok || content) && readerdrain(rd) < 0)
            ok = 0;
    }
    // An interrupt stops the call whenever it came, and no object is
    // returned after one.
    if (rd->in.job == &rd->job.job && job_end(&rd->job)) {
        readerstopped(rd);
        ok = 0;
    }
    char msg[PATHMSG_MAX];
    copytext(msg, sizeof msg, rd->msg);
    const char *kind = rd->kind;
    readerfree(rd);
    SEXP pair = ok ? result_ok(object)
                   : strcmp(kind, "interrupt") == 0 ? result_interrupt() : result_error(kind, msg);
    Rf_unprotect(protects);
    return pair;
}

// 0 (none), 1 (gzip), or -1 for anything else.
int compressarg(SEXP x)
{
    int v = TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 ? LOGICAL(x)[0] : R_NaInt;
    return v == R_NaInt ? -1 : v != 0;
}

SEXP bad_path() { return result_error("io", "path must be a non-NA string"); }
SEXP bad_compress() { return result_error("encrypt", "compress must be TRUE or FALSE"); }

}  // namespace

SEXP age_c_save_rds(SEXP object, SEXP path, SEXP recipients, SEXP armor, SEXP compress,
                    SEXP overwrite)
{
    eclear();
    const char *target = arg_text(path);
    int armored = Rf_asLogical(armor) == 1;
    int level = compressarg(compress);
    int replace = Rf_asLogical(overwrite) == 1;
    if (TYPEOF(recipients) != STRSXP)
        return result_error("recipient", "recipients must be a character vector");
    if (const char *limit = recipientlimit(static_cast<uint64_t>(XLENGTH(recipients))))
        return result_error("encrypt", limit);
    if (!target)
        return bad_path();
    if (level < 0)
        return bad_compress();
    recipientset set;
    uint8_t *keys = nullptr;
    const char *failure = parse_recipients(recipients, &set, &keys);
    if (failure)
        return result_error("recipient", failure);
    return save(object, target, &set, nullptr, 0, armored, level, replace, keys);
}

SEXP age_c_save_rds_passphrase(SEXP object, SEXP path, SEXP passphrase, SEXP armor,
                               SEXP workfactor, SEXP compress, SEXP overwrite)
{
    eclear();
    const char *target = arg_text(path);
    const char *text = arg_text(passphrase);
    int armored = Rf_asLogical(armor) == 1;
    int factor = workfactor_arg(workfactor);
    int level = compressarg(compress);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!workfactor_valid(factor))
        return result_error("encrypt", "scrypt work factor out of range");
    if (!target)
        return bad_path();
    if (level < 0)
        return bad_compress();
    if (!text)
        return result_error("encrypt", "passphrase must be a non-NA string");
    return save(object, target, nullptr, text, factor, armored, level, replace, nullptr);
}

SEXP age_c_read_rds(SEXP path, SEXP handle)
{
    eclear();
    const char *source = arg_text(path);
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    if (!source)
        return bad_path();
    identityset ids = idlist_identities(list);
    return readobject(source, &ids, nullptr);
}

SEXP age_c_read_rds_passphrase(SEXP path, SEXP passphrase)
{
    eclear();
    const char *source = arg_text(path);
    const char *text = arg_text(passphrase);
    if (!source)
        return bad_path();
    if (!text)
        return result_error("decrypt", "passphrase must be a non-NA string");
    return readobject(source, nullptr, text);
}
