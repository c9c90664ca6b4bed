/* R connections made by the library (tw_file()), through R's interface for
 * connections defined outside R (R_ext/Connections.h). That header declares
 * R's connection record with members named class and private, keywords of
 * C++, so it is included by one C file alone (rconn.c), which keeps the
 * record to itself and calls back into the library through rconn_ops.
 *
 * R treats the interface as outside its API, to be used only at the
 * version it was written for: rconn.c is compiled against version 1 and
 * refuses to build against another, and the entry point that makes a
 * connection is looked up in the running R when first needed (rconnbind),
 * so that a missing one is an error of tw_file() rather than a failure to
 * load the package. */
#ifndef TARNWELL_RCONN_H
#define TARNWELL_RCONN_H

#include <stddef.h>

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The head of every connection's state: plaintext waiting to be read, in
 * place. R reads text a byte at a time (readLines(), scan(), read.csv()),
 * and rconn.c serves those bytes from here without a call into the
 * library; rconn_ops.getc is called only when it is empty. */
struct rconnview {
    const unsigned char *next;
    size_t left;
};

/* What R's callbacks do, on R's thread, with the state given to rconnnew.
 * Each may raise an R error (longjmp): the library keeps nothing but plain
 * data in the frames an error passes. */
struct rconnops {
    /* Up to n bytes into buf: their count, fewer only at the end. */
    size_t (*read)(void *state, void *buf, size_t n);
    /* The next byte once view is empty: 0..255, or -1 at the end. */
    int (*getc)(void *state);
    /* R's seek(): the position before the call; where is NA for a query,
     * origin 1, 2, 3 for "start", "current", "end". */
    double (*seek)(void *state, double where, int origin);
    /* All n bytes of buf: n. */
    size_t (*write)(void *state, const void *buf, size_t n);
    /* R closes the connection: close(), or garbage collection of an
     * unclosed one. Must not raise. */
    void (*close)(void *state);
    /* After close, R discards the connection: the state is not used
     * again. Must not raise. */
    void (*destroy)(void *state);
};

/* Finds R's entry point that makes connections, once, and keeps ops for
 * every connection made later. 1 when the running R has it, else 0. */
int rconnbind(void *newconnection, const struct rconnops *ops);

/* A new connection, open in mode ("r", "rt", "rb", "w", "wt" or "wb":
 * text unless it has a "b"), of class c(classname, "connection"), with
 * description as its name, over state (which starts with a struct
 * rconnview). seekable: whether seek() moves it. Returns the connection
 * object, unprotected; *id is R's identity of the connection, the address
 * its "conn_id" attribute holds. Raises an R error when R has no
 * connection left (state untouched, nothing made). */
SEXP rconnnew(const char *description, const char *mode, const char *classname, int seekable,
              void *state, void **id);

#ifdef __cplusplus
}
#endif

#endif
