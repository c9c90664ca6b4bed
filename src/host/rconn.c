/* The one file that sees R's connection record: connections made by the
 * library, with R's callbacks passed on to rconnops (see rconn.h). */
#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Connections.h>

#include <string.h>

#include "host/rconn.h"

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "R's connection interface has a version this file was not written for"
#endif

typedef SEXP (*newconnfn)(const char *, const char *, const char *, Rconnection *);

static newconnfn newconn;
static const struct rconnops *ops;

int rconnbind(void *newconnection, const struct rconnops *calls)
{
    newconn = (newconnfn)newconnection;
    ops = calls;
    return newconn != NULL;
}

static size_t connread(void *buf, size_t size, size_t nitems, Rconnection con)
{
    if (size == 0 || nitems > (size_t)-1 / size)
        return 0;
    return ops->read(con->private, buf, size * nitems) / size;
}

/* R's byte reader: the bytes in view first, without a call. */
static int conngetc(Rconnection con)
{
    struct rconnview *v = (struct rconnview *)con->private;
    if (v->left > 0) {
        v->left--;
        return *v->next++;
    }
    return ops->getc(con->private);
}

static double connseek(Rconnection con, double where, int origin, int rw)
{
    (void)rw;
    return ops->seek(con->private, where, origin);
}

static size_t connwrite(const void *buf, size_t size, size_t nitems, Rconnection con)
{
    if (size == 0 || nitems > (size_t)-1 / size)
        return 0;
    return ops->write(con->private, buf, size * nitems) / size;
}

static void connclose(Rconnection con)
{
    con->isopen = FALSE;
    ops->close(con->private);
}

static void conndestroy(Rconnection con)
{
    void *state = con->private;
    con->private = NULL;
    if (state)
        ops->destroy(state);
}

SEXP rconnnew(const char *description, const char *mode, const char *classname, int seekable,
              void *state, void **id)
{
    Rconnection con;
    SEXP made = newconn(description, mode, classname, &con);
    /* R's own defaults stand for the rest: vfprintf formats and calls
     * write, fgetc converts encodings and calls fgetc_internal, and open,
     * truncate and fflush refuse or do nothing. */
    con->isopen = TRUE;
    con->canread = mode[0] == 'r';
    con->canwrite = mode[0] == 'w';
    con->canseek = seekable ? TRUE : FALSE;
    con->text = strchr(mode, 'b') ? FALSE : TRUE;
    con->blocking = TRUE;
    con->read = connread;
    con->fgetc_internal = conngetc;
    con->seek = connseek;
    con->write = connwrite;
    con->close = connclose;
    con->destroy = conndestroy;
    con->private = state;
    *id = con->id;
    return made;
}
