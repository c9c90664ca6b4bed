// Age files as R connections (tw_file()). A read connection opens the
// header when it is made and then hands R the payload's plaintext one
// authenticated chunk at a time; a write connection writes the header when
// it is made and seals chunks as R writes plaintext, into an output file
// without a name (age_open_output) that is named only when close() asks
// for it. R closes a connection that is garbage-collected unclosed through
// the same callback, without that request: the output is then discarded.
//
// Binary files in regular files are read through the random-access reader
// (plseeker): seek() moves anywhere at the cost of one chunk. Armored
// files, and input that is not a regular file, are read front to back
// (plreader); seek() skips forward by reading, and an armored file goes
// back by reading it again from its start.
//
// R calls the callbacks from its own code (readLines(), scan(),
// serialize(), ...) and unwinds through them when anything raises, so
// every byte of state lives in one heap record that the connection owns
// and R's destroy callback frees; the callbacks' frames hold plain data
// only. A failure inside a callback raises the package's condition
// as R's error; a user interrupt is taken without a jump (interrupt_due)
// and raised again as R's interrupt.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "host/rconn.h"
#include "runtime/runtime.h"

namespace {

enum { CONN_SEEK, CONN_STREAM, CONN_WRITE };

struct conn {
    rconnview view;        // first: R's byte reads take from it directly
    int kind;              // CONN_*
    void *id;              // R's identity of the connection
    uint64_t counted;      // bytes since the last interrupt check
    int failed;            // a failure ended the work: failkind and msg
    const char *failkind;
    char msg[PATHMSG_MAX];
    char path[PATHMSG_MAX];
    // Reading.
    int fd;
    ibuf in;               // the header; for CONN_STREAM, the payload too
    uint64_t skip;         // CONN_STREAM: input bytes (decoded) before the first chunk
    uint64_t delivered;    // CONN_STREAM: plaintext bytes handed to view
    int rewind;            // CONN_STREAM: a regular file, to be read again from its start
    union {
        plreader pl;       // CONN_STREAM
        plseeker ps;       // CONN_SEEK
        struct {
            outfile target;
            obuf out;
            plwriter pw;
            uint64_t written;
            int opened;    // target open, neither named nor discarded
        } w;               // CONN_WRITE
    };
};

void release(conn *c);

/// Registry ///
// The live connections, found by R's identity of a connection (the
// address in its "conn_id" attribute), so that close() can ask a writer
// to name its file. R has 128 connections at most.

const int REGISTRY = 128;
conn *registry[REGISTRY];

void enroll(conn *c)
{
    for (conn *&slot : registry)
        if (!slot) {
            slot = c;
            return;
        }
}

void unenroll(conn *c)
{
    for (conn *&slot : registry)
        if (slot == c)
            slot = nullptr;
}

SEXP watcher = nullptr;  // the handle that carries onexit, once registered

// At R's exit, which does not close connections: every writer's output
// is discarded (an unnamed file vanishes anyway; a named temporary file,
// on a file system without unnamed files, would not), and secrets wiped.
// Also run when the namespace goes (host_finalize_all), after R has closed
// the package's connections.
void onexit(SEXP)
{
    for (conn *c : registry)
        if (c)
            release(c);
    if (watcher)
        R_ReleaseObject(watcher);
    watcher = nullptr;
}

// Registers onexit once, on a handle kept until it has run.
void watchexit()
{
    if (watcher)
        return;
    SEXP handle = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    host_finalizer(handle, onexit);
    R_PreserveObject(handle);
    watcher = handle;
    Rf_unprotect(1);
}

conn *findconn(SEXP con)
{
    SEXP ptr = Rf_getAttrib(con, Rf_install("conn_id"));
    void *id = TYPEOF(ptr) == EXTPTRSXP ? R_ExternalPtrAddr(ptr) : nullptr;
    for (conn *c : registry)
        if (c && id && c->id == id)
            return c;
    return nullptr;
}

/// Failures ///

// Raises the package's condition of kind with message, as the R functions
// raise it (tarnwell_error() in R/result.R, without a call: the function
// that reads or writes is R's), or for the kind "interrupt" R's interrupt
// again, as raise_interrupt() does. The caller's frame holds plain data
// only.
[[noreturn]] void stopwith(const char *kind, const char *message)
{
    int interrupt = strcmp(kind, "interrupt") == 0;
    SEXP cond = Rf_protect(Rf_allocVector(VECSXP, interrupt ? 0 : 3));
    SEXP cls = Rf_protect(Rf_allocVector(STRSXP, interrupt ? 2 : 4));
    if (interrupt) {
        SET_STRING_ELT(cls, 0, Rf_mkChar("interrupt"));
        SET_STRING_ELT(cls, 1, Rf_mkChar("condition"));
    } else {
        char first[64];
        snprintf(first, sizeof first, "tarnwell_error_%s", kind);
        SET_STRING_ELT(cls, 0, Rf_mkChar(first));
        SET_STRING_ELT(cls, 1, Rf_mkChar("tarnwell_error"));
        SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
        SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
        SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
        SET_VECTOR_ELT(cond, 2, Rf_mkString(kind));
        SEXP names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(cond, R_NamesSymbol, names);
        SET_STRING_ELT(names, 0, Rf_mkChar("message"));
        SET_STRING_ELT(names, 1, Rf_mkChar("call"));
        SET_STRING_ELT(names, 2, Rf_mkChar("kind"));
    }
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    if (interrupt) {
        // The handlers established for the interrupt, the option
        // "interrupt", then R's top level.
        Rf_eval(Rf_lang2(Rf_install("signalCondition"), cond), R_BaseEnv);
        SEXP handler = Rf_GetOption1(Rf_install("interrupt"));
        if (handler != R_NilValue)
            Rf_eval(Rf_lang1(handler), R_GlobalEnv);
        Rf_eval(Rf_lang2(Rf_install("invokeRestart"), Rf_mkString("abort")), R_BaseEnv);
    }
    Rf_eval(Rf_lang2(Rf_install("stop"), cond), R_BaseEnv);
    Rf_error("unreachable");  // stop() does not return
}

// Keeps a failure for later calls, and raises it.
[[noreturn]] void fail(conn *c, const char *kind)
{
    c->failed = 1;
    c->failkind = kind;
    stopwith(kind, c->msg);
}

// "failed to decrypt: <reason>: '<path>'" into msg.
void decryptmessage(conn *c, const char *reason)
{
    char what[PATHMSG_MAX];
    snprintf(what, sizeof what, "failed to decrypt: %s", reason);
    pathmessage(c->msg, what, c->path);
}

// Releases what the connection holds: files closed, secrets and plaintext
// wiped, a writer's unnamed output discarded. Idempotent; never raises.
void release(conn *c)
{
    c->view.next = nullptr;
    c->view.left = 0;
    if (c->kind == CONN_WRITE) {
        if (c->w.opened)
            age_discard_output(&c->w.target);
        c->w.opened = 0;
        plwfree(&c->w.pw);
        wipe(&c->w.out, sizeof c->w.out);
        return;
    }
    if (c->kind == CONN_SEEK)
        psfree(&c->ps);
    else
        plfree(&c->pl);
    ibfree(&c->in);
    if (c->fd >= 0)
        sys_close(c->fd);
    c->fd = -1;
}

void discard(conn *c)
{
    release(c);
    wipe(c, sizeof *c);
    sys_free(c);
}

/// Reading ///

uint64_t position(const conn *c)
{
    return (c->kind == CONN_SEEK ? c->ps.pos : c->delivered) - c->view.left;
}

// Makes plaintext wait in view: 1, or 0 at the end. Raises on failure.
// The random-access reader fails again where it failed; the front-to-back
// reader is spent by a failure, which is kept.
int refill(conn *c)
{
    if (c->failed)
        stopwith(c->failkind, c->msg);
    const uint8_t *p;
    int64_t n = c->kind == CONN_SEEK ? psview(&c->ps, &p) : plview(&c->pl, &p);
    if (n < 0) {
        decryptmessage(c, eget());
        if (c->kind == CONN_STREAM)
            fail(c, "decrypt");
        stopwith("decrypt", c->msg);
    }
    if (n == 0)
        return 0;
    c->view.next = p;
    c->view.left = static_cast<size_t>(n);
    if (c->kind == CONN_STREAM)
        c->delivered += static_cast<uint64_t>(n);
    if (interrupt_due(&c->counted, static_cast<uint64_t>(n)))
        stopwith("interrupt", job_interrupted);
    return 1;
}

size_t connread(void *state, void *buf, size_t n)
{
    conn *c = static_cast<conn *>(state);
    eclear();
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        if (c->view.left == 0 && !refill(c))
            break;
        size_t k = c->view.left < n - done ? c->view.left : n - done;
        memcpy(out + done, c->view.next, k);
        c->view.next += k;
        c->view.left -= k;
        done += k;
    }
    return done;
}

int conngetc(void *state)
{
    conn *c = static_cast<conn *>(state);
    eclear();
    if (!refill(c))
        return -1;
    c->view.left--;
    return *c->view.next++;
}

// Reads forward to plaintext offset target, or to the end when it comes
// first. Every byte passed over is authenticated as if read.
void skipto(conn *c, uint64_t target)
{
    uint64_t at = position(c);
    while (at < target) {
        if (c->view.left == 0 && !refill(c))
            return;
        uint64_t k = target - at < c->view.left ? target - at : c->view.left;
        c->view.next += k;
        c->view.left -= k;
        at += k;
    }
}

// Reads the file again from its start, up to the payload's first chunk:
// an armored file is only decoded front to back. A file replaced since it
// was opened fails to authenticate, as its payload key is not this one.
void restart(conn *c)
{
    uint8_t key[32];
    memcpy(key, c->pl.key, sizeof key);
    release(c);
    c->failed = 0;
    c->delivered = 0;
    c->fd = sys_open_read(c->path);
    const char *err = nullptr;
    if (c->fd < 0) {
        err = strerror(errno);
    } else {
        ibinit(&c->in, c->fd);
        c->in.capture = 0;
        uint8_t scratch[4096];
        for (uint64_t left = c->skip; left > 0 && !err;) {
            int64_t r = bread(&c->in, scratch, left < sizeof scratch ? left : sizeof scratch);
            if (r <= 0)
                err = r < 0 ? eget() : "the file is shorter than when it was opened";
            else
                left -= static_cast<uint64_t>(r);
        }
        wipe(scratch, sizeof scratch);
    }
    plinit(&c->pl, &c->in, key);
    wipe(key, sizeof key);
    if (err) {
        pathmessage(c->msg, err, c->path);
        fail(c, "io");
    }
}

[[noreturn]] void refuseseek(conn *c, const char *reason)
{
    pathmessage(c->msg, reason, c->path);
    stopwith("io", c->msg);
}

double connseek(void *state, double where, int origin)
{
    conn *c = static_cast<conn *>(state);
    eclear();
    if (c->kind == CONN_WRITE) {
        if (ISNAN(where))
            return static_cast<double>(c->w.written);
        refuseseek(c, "cannot seek in an age file being written");
    }
    uint64_t here = position(c);
    if (ISNAN(where))
        return static_cast<double>(here);
    double base = origin == 2 ? static_cast<double>(here) : 0;
    if (origin == 3 && c->kind == CONN_SEEK) {
        // The size is proven by the last chunk, which replaces the chunk
        // in view.
        psseek(&c->ps, here);
        c->view.left = 0;
        int64_t size = pssize(&c->ps);
        if (size < 0) {
            decryptmessage(c, eget());
            stopwith("decrypt", c->msg);
        }
        base = static_cast<double>(size);
    } else if (origin == 3) {
        skipto(c, UINT64_MAX);
        base = static_cast<double>(position(c));
    }
    double target = base + where;
    // Offsets up to 2^53 are exact in a double.
    if (!(target >= 0) || target > 9007199254740992.0)
        refuseseek(c, "cannot seek outside the file");
    uint64_t to = static_cast<uint64_t>(target);
    if (c->kind == CONN_SEEK) {
        psseek(&c->ps, to);
        c->view.left = 0;
        return static_cast<double>(here);
    }
    if (to < position(c)) {
        if (!c->rewind)
            refuseseek(c, "cannot seek back: the input is not a regular file");
        restart(c);
    }
    skipto(c, to);
    return static_cast<double>(here);
}

/// Writing ///

// A failure of the writer: kept, the output discarded at once and the
// writer's secrets wiped; raised.
[[noreturn]] void writerfail(conn *c, const char *kind, const char *cause)
{
    if (strcmp(kind, "io") == 0)
        pathmessage(c->msg, cause, c->path);
    else
        copytext(c->msg, sizeof c->msg, cause);
    release(c);
    fail(c, kind);
}

size_t connwrite(void *state, const void *buf, size_t n)
{
    conn *c = static_cast<conn *>(state);
    eclear();
    if (c->failed)
        stopwith(c->failkind, c->msg);
    if (!c->w.opened) {
        pathmessage(c->msg, "the file is complete; nothing more can be written", c->path);
        stopwith("io", c->msg);
    }
    // In pieces, so that an interrupt stops a long write.
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (size_t done = 0; done < n;) {
        size_t k = n - done < (1u << 20) ? n - done : (1u << 20);
        if (interrupt_due(&c->counted, k))
            writerfail(c, "interrupt", job_interrupted);
        if (plwrite(&c->w.pw, p + done, k) < 0)
            writerfail(c, "io", eget());
        done += k;
        c->w.written += k;
    }
    return n;
}

/// R's close and destroy ///

void connclose(void *state) { release(static_cast<conn *>(state)); }

void conndestroy(void *state)
{
    conn *c = static_cast<conn *>(state);
    unenroll(c);
    discard(c);
}

const rconnops callbacks = {connread, conngetc, connseek, connwrite, connclose, conndestroy};

// 1 when the running R makes connections for packages.
int available()
{
    static int bound = -1;
    if (bound < 0)
        bound = rconnbind(sys_symbol("R_new_custom_connection"), &callbacks);
    return bound;
}

/// Making connections ///

struct making {
    conn *c;
    const char *mode;
    int seekable;
    SEXP made;
};

SEXP makebody(void *data)
{
    making *m = static_cast<making *>(data);
    m->made = rconnnew(m->c->path, m->mode, "tarnwell_file", m->seekable, m->c, &m->c->id);
    return m->made;
}

void makecleanup(void *data, Rboolean jump)
{
    if (jump)
        discard(static_cast<making *>(data)->c);
}

// Hands c to a new R connection; c belongs to it from then on. Returns
// the result pair; when R has no connection left, c is discarded and R's
// error goes on.
SEXP makeconn(conn *c, const char *mode, int seekable)
{
    SEXP token = Rf_protect(R_MakeUnwindCont());
    making m = {c, mode, seekable, R_NilValue};
    SEXP con = Rf_protect(R_UnwindProtect(makebody, &m, makecleanup, &m, token));
    enroll(c);
    watchexit();
    SEXP pair = result_ok(con);
    Rf_unprotect(2);
    return pair;
}

conn *newconn(int kind, const char *path)
{
    conn *c = static_cast<conn *>(sys_malloc(sizeof(conn)));
    if (!c)
        return nullptr;
    memset(c, 0, sizeof *c);
    c->kind = kind;
    c->fd = -1;
    copytext(c->path, sizeof c->path, path);
    return c;
}

// Ends the job of a header's work (err: its result; key: the payload key
// it gave). Returns 0, or -1 with the failure in c: kind, or "interrupt"
// when the user interrupted, the key then wiped.
int headerdone(conn *c, hostjob *job, const char *err, uint8_t key[32], const char *kind)
{
    if (job_end(job)) {
        if (!err)
            wipe(key, 32);
        c->failkind = "interrupt";
        copytext(c->msg, sizeof c->msg, job_interrupted);
        return -1;
    }
    if (err) {
        c->failkind = kind;
        copytext(c->msg, sizeof c->msg, err);
        return -1;
    }
    return 0;
}

// Opens the file and its header. Returns 0, or -1 with the failure's kind
// and text in c.
int openread(conn *c, const identityset *ids, const char *passphrase)
{
    if ((c->fd = sys_open_read(c->path)) < 0) {
        pathmessage(c->msg, strerror(errno), c->path);
        c->failkind = "io";
        return -1;
    }
    ibinit(&c->in, c->fd);
    uint8_t key[32];
    hostjob job;
    job_begin(&job, "Decrypting");
    c->in.job = &job.job;
    const char *err = decipherheader(&c->in, ids, passphrase, key);
    c->in.job = nullptr;
    if (headerdone(c, &job, err, key, "decrypt") < 0)
        return -1;
    int64_t start = psstart(&c->in);
    int64_t size = sys_filesize(c->fd);
    if (c->in.armor == ARMOR_PLAIN && size >= 0) {
        ibfree(&c->in);
        c->kind = CONN_SEEK;
        err = psinit(&c->ps, c->fd, static_cast<uint64_t>(start), static_cast<uint64_t>(size),
                     key);
    } else {
        c->kind = CONN_STREAM;
        c->skip = static_cast<uint64_t>(start);
        c->rewind = size >= 0;
        plinit(&c->pl, &c->in, key);
    }
    wipe(key, sizeof key);
    if (err) {
        c->failkind = "decrypt";
        decryptmessage(c, err);
        return -1;
    }
    return 0;
}

// Opens the output and writes the header. Returns 0, or -1 with the
// failure in c.
int openwrite(conn *c, const recipientset *r, const char *passphrase, int workfactor, int armor,
              int replace)
{
    if (open_output(&c->w.target, c->path, replace, OUTPUT_SHARED, c->msg) < 0) {
        c->failkind = "io";
        return -1;
    }
    c->w.opened = 1;
    c->w.out.fd = c->w.target.fd;
    c->w.out.armor = armor;
    uint8_t key[32];
    hostjob job;
    job_begin(&job, "Encrypting");
    const char *err = beginencipher(&c->w.out, r, passphrase, workfactor, key, &job.job);
    if (headerdone(c, &job, err, key, "encrypt") < 0)
        return -1;
    plwinit(&c->w.pw, &c->w.out, key);
    wipe(key, sizeof key);
    return 0;
}

SEXP unavailable()
{
    return result_error("internal", "this R does not let packages make connections");
}

// The failure of an open in c, as a pair; c is discarded first.
SEXP openfailed(conn *c)
{
    char msg[PATHMSG_MAX];
    copytext(msg, sizeof msg, c->msg);
    const char *kind = c->failkind;
    discard(c);
    return result_error(kind, msg);
}

SEXP outofmemory() { return result_error("internal", "out of memory"); }

}  // namespace

SEXP age_c_conn_read(SEXP path, SEXP mode, SEXP handle, SEXP passphrase)
{
    eclear();
    const char *file = arg_text(path);
    const char *how = arg_text(mode);
    const char *text = passphrase == R_NilValue ? nullptr : arg_text(passphrase);
    idlist *list = nullptr;
    if (passphrase == R_NilValue && !(list = identity_get(handle)))
        return result_bad_identity();
    if (passphrase != R_NilValue && !text)
        return result_error("decrypt", "passphrase must be a non-NA string");
    if (!file)
        return result_error("io", "path must be a non-NA string");
    if (!how || how[0] != 'r')
        return result_error("io", "mode must be \"r\", \"rt\" or \"rb\"");
    if (!available())
        return unavailable();
    conn *c = newconn(CONN_STREAM, file);
    if (!c)
        return outofmemory();
    identityset ids = {nullptr, 0, nullptr, 0};
    if (list)
        ids = idlist_identities(list);
    if (openread(c, list ? &ids : nullptr, text) < 0)
        return openfailed(c);
    return makeconn(c, how, c->kind == CONN_SEEK || c->rewind);
}

SEXP age_c_conn_write(SEXP path, SEXP mode, SEXP recipients, SEXP passphrase, SEXP workfactor,
                      SEXP armor, SEXP overwrite)
{
    eclear();
    const char *file = arg_text(path);
    const char *how = arg_text(mode);
    const char *text = passphrase == R_NilValue ? nullptr : arg_text(passphrase);
    int factor = workfactor_arg(workfactor);
    int armored = Rf_asLogical(armor) == 1;
    int replace = Rf_asLogical(overwrite) == 1;
    if (passphrase == R_NilValue && TYPEOF(recipients) != STRSXP)
        return result_error("recipient", "recipients must be a character vector");
    if (passphrase != R_NilValue && !text)
        return result_error("encrypt", "passphrase must be a non-NA string");
    if (passphrase != R_NilValue && !workfactor_valid(factor))
        return result_error("encrypt", "scrypt work factor out of range");
    if (!file)
        return result_error("io", "path must be a non-NA string");
    if (!how || how[0] != 'w')
        return result_error("io", "mode must be \"w\", \"wt\" or \"wb\"");
    if (!available())
        return unavailable();
    recipientset set = {nullptr, 0, nullptr, 0};
    uint8_t *keys = nullptr;
    if (!text) {
        if (const char *limit = recipientlimit(static_cast<uint64_t>(XLENGTH(recipients))))
            return result_error("encrypt", limit);
        if (const char *failure = parse_recipients(recipients, &set, &keys))
            return result_error("recipient", failure);
    }
    conn *c = newconn(CONN_WRITE, file);
    if (!c) {
        sys_free(keys);
        return outofmemory();
    }
    int status = openwrite(c, text ? nullptr : &set, text, factor, armored, replace);
    sys_free(keys);
    if (status < 0)
        return openfailed(c);
    return makeconn(c, how, 0);
}

SEXP age_c_conn_finish(SEXP con, SEXP commit)
{
    eclear();
    conn *c = findconn(con);
    if (!c || c->kind != CONN_WRITE)
        return result_ok(R_NilValue);
    if (c->failed)
        return result_error(c->failkind, c->msg);
    if (!c->w.opened)
        return result_ok(R_NilValue);
    if (Rf_asLogical(commit) != 1) {
        release(c);
        return result_ok(R_NilValue);
    }
    const char *err = plwfinish(&c->w.pw);
    if (!err && (err = endencipher(&c->w.out))) {
        // "failed to encrypt: <cause>": the cause is named with the path,
        // as for the writes before.
        const char *cause = strstr(err, ": ");
        err = cause ? cause + 2 : err;
    }
    if (err) {
        pathmessage(c->msg, err, c->path);
        c->failed = 1;
        c->failkind = "io";
    } else {
        c->w.opened = 0;
        if (commit_output(&c->w.target, c->msg) < 0) {
            c->failed = 1;
            c->failkind = "io";
        }
    }
    release(c);
    if (c->failed)
        return result_error(c->failkind, c->msg);
    return result_ok(Rf_ScalarLogical(1));
}
