// The process-wide error buffer and the functions that set, prefix and read
// it. Every writer keeps the text within 511 characters and a terminator.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"

char ebuf[512];
const char *argv0 = "age";

void eclear() { ebuf[0] = 0; }

void eset(const char *msg)
{
    strncpy(ebuf, msg, sizeof ebuf - 1);
    ebuf[sizeof ebuf - 1] = 0;
}

char *ewrap(const char *context, const char *msg)
{
    size_t a = strlen(context), b = strlen(msg);
    if (a + b + 3 > sizeof ebuf) {
        if (a + 3 <= sizeof ebuf) {
            b = sizeof ebuf - 3 - a;
        } else {
            a = sizeof ebuf - 3;
            b = 0;
        }
    }
    // The message may be ebuf itself: move it into place before the
    // context overwrites the start of the buffer.
    memmove(ebuf + a + 2, msg, b);
    memcpy(ebuf, context, a);
    ebuf[a] = ':';
    ebuf[a + 1] = ' ';
    ebuf[a + 2 + b] = 0;
    return ebuf;
}

char *esys(const char *context) { return ewrap(context, eget()); }

char *efmt(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(ebuf, sizeof ebuf, format, ap);
    va_end(ap);
    ebuf[sizeof ebuf - 1] = 0;
    return ebuf;
}

const char *eget()
{
    if (ebuf[0])
        return ebuf;
    return strerror(errno);
}

const char *xprogname(const char *path, const char *fallback)
{
    if (!path || !*path)
        return fallback;
    const char *slash = strrchr(path, '/');
    if (!slash)
        return path;
    if (!slash[1])
        return fallback;
    return slash + 1;
}
