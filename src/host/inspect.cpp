// Inspection of an age file without any key: the header's stanzas and the
// sizes of header, payload and plaintext, from a raw vector or a file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

namespace {

// What one inspection found, for the result.
struct seen {
    headerview header;
    int64_t payload;    // bytes after the header
    stanzaview *views;  // MAX_STANZAS entries
};

// Inspects the age file fd reads from its start. size is its length when
// known (a raw vector, a regular file), else -1: then, as always for
// armored input, the payload is read and counted (with the interrupt
// check: a count can be long). Returns 0, or -1 with the failure's kind
// ("interrupt" when the user interrupted) and message in msg (PATHMSG_MAX
// bytes, without the path).
int inspectfd(int32_t fd, int64_t size, seen *s, const char **kind, char *msg)
{
    hostjob job;
    job_begin(&job, "Reading");
    ibuf in;
    ibinit(&in, fd);
    in.job = &job.job;
    int syserr;
    const char *err = inspectheader(&in, &s->header, s->views, MAX_STANZAS, &syserr);
    if (err) {
        *kind = syserr ? "io" : "format";
        copytext(msg, PATHMSG_MAX, err);
    } else if (!s->header.armored && size >= 0) {
        uint64_t whole = static_cast<uint64_t>(size);
        s->payload = whole > s->header.size ? static_cast<int64_t>(whole - s->header.size) : 0;
    } else {
        eclear();
        s->payload = readcount(&in);
        if (s->payload < 0) {
            // Malformed armor (ebuf) or the source's failure (errno).
            *kind = ebuf[0] ? "format" : "io";
            err = copytext(msg, PATHMSG_MAX, eget());
        }
    }
    ibfree(&in);
    if (job_end(&job)) {
        *kind = "interrupt";
        err = copytext(msg, PATHMSG_MAX, job_interrupted);
    }
    return err ? -1 : 0;
}

}  // namespace

SEXP age_c_inspect(SEXP x)
{
    eclear();
    const char *path = nullptr;
    if (TYPEOF(x) != RAWSXP && !(path = arg_text(x)))
        return result_error("format", "x must be a raw vector or a file path");
    // The stanza views hold no secret: R's memory, reclaimed by R also if
    // an allocation below raises.
    SEXP store = Rf_protect(Rf_allocVector(RAWSXP, sizeof(stanzaview) * MAX_STANZAS));
    seen s;
    s.views = reinterpret_cast<stanzaview *>(RAW(store));
    const char *kind = "io";
    char msg[PATHMSG_MAX], named[PATHMSG_MAX];
    int status;
    if (path) {
        int fd = sys_open_read(path);
        if (fd < 0) {
            copytext(msg, sizeof msg, strerror(errno));
            status = -1;
        } else {
            status = inspectfd(fd, sys_filesize(fd), &s, &kind, msg);
            sys_close(fd);
        }
    } else {
        int32_t fd = memopen_read(RAW(x), static_cast<uint64_t>(XLENGTH(x)));
        if (fd == -1) {
            kind = "internal";
            copytext(msg, sizeof msg, "failed to allocate buffer");
            status = -1;
        } else {
            status = inspectfd(fd, XLENGTH(x), &s, &kind, msg);
            memclose(fd);
        }
    }
    if (status < 0) {
        Rf_unprotect(1);
        if (strcmp(kind, "interrupt") == 0)
            return result_interrupt();
        return result_error(kind, path && !looks_secret(path) ? pathmessage(named, msg, path)
                                                              : msg);
    }

    uint32_t n = s.header.count < MAX_STANZAS ? s.header.count : MAX_STANZAS;
    SEXP types = Rf_protect(Rf_allocVector(STRSXP, n));
    SEXP factors = Rf_protect(Rf_allocVector(INTSXP, n));
    for (uint32_t i = 0; i < n; i++) {
        const stanzaview *v = &s.views[i];
        // A type longer than kept is shown cut, marked with "...".
        char text[STANZA_TYPE_KEPT + 4];
        snprintf(text, sizeof text, "%s%s", v->type, v->typelen > STANZA_TYPE_KEPT ? "..." : "");
        SET_STRING_ELT(types, i, Rf_mkChar(text));
        INTEGER(factors)[i] = v->kind == STANZA_SCRYPT ? v->workfactor : NA_INTEGER;
    }
    int64_t plain = payloadplain(static_cast<uint64_t>(s.payload));
    SEXP value = Rf_protect(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(value, 0, Rf_ScalarLogical(s.header.armored));
    SET_VECTOR_ELT(value, 1, types);
    SET_VECTOR_ELT(value, 2, factors);
    SET_VECTOR_ELT(value, 3, Rf_ScalarReal(static_cast<double>(s.header.size)));
    SET_VECTOR_ELT(value, 4, Rf_ScalarReal(static_cast<double>(s.payload)));
    SET_VECTOR_ELT(value, 5, Rf_ScalarReal(plain < 0 ? NA_REAL : static_cast<double>(plain)));
    SEXP pair = result_ok(value);
    Rf_unprotect(4);
    return pair;
}
