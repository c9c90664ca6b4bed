// Interrupts and progress of the routines' long work. The engine runs the
// hook of its jobctl on R's thread, between stretches of work, with no
// worker thread alive; here the hook asks R, at most every POLL_NS, whether
// the user has interrupted, and in interactive sessions that want it draws
// a progress bar through the cli package.
//
// Neither may unwind through the engine's frames: R's interrupt check
// (R_CheckUserInterrupt) jumps to the top level when an interrupt is
// pending, and cli runs R code that may raise. Both therefore run under
// R_ToplevelExec, which stops any such jump at its own frame and returns
// FALSE, and within it under a handler for the condition "interrupt",
// which catches R's interrupt before R prints its newline and runs the
// option "interrupt". A pending interrupt is taken that way, the hook
// asks the engine to stop, the routine unwinds its own state (streams
// closed, secrets wiped, output discarded) and ends its job, which clears
// a progress bar from the screen or else prints R's newline, and returns
// the kind "interrupt"; the R wrapper raises the interrupt condition that
// R would have raised and runs the option (unwrap() in R/result.R). Had R
// printed its newline first, the bar's line would stay on the screen
// above it.
#include "host/host.h"
#include "runtime/runtime.h"

// After R's headers, which define what it uses (R_INLINE).
#include <cli/progress.h>

// The interval between visits to R: 50 ms of work. A visit costs about a
// microsecond (and a cli update when one is due); the hook itself is
// called up to every millisecond and only reads the clock.
static const uint64_t POLL_NS = 50000000;

// Set by age_c_progress on R's thread, read there.
static int progresswanted = 0;

/// Interrupts ///

// Runs body(data) under R_ToplevelExec with exiting handlers for errors
// and interrupts. Returns 0 when body returned, 1 after an interrupt, 2
// after an error. A jump that the handlers did not see, which the top
// level stopped, counts as an interrupt: only one taken by R's own check
// while the handlers were being set up can do that.
struct guarded {
    SEXP (*body)(void *);
    void *data;
    int outcome;
};

static SEXP guardcaught(SEXP cond, void *data)
{
    static_cast<guarded *>(data)->outcome = Rf_inherits(cond, "interrupt") ? 1 : 2;
    return R_NilValue;
}

static void guardrun(void *data)
{
    guarded *g = static_cast<guarded *>(data);
    // Made once and kept: the hook runs often.
    static SEXP classes = nullptr;
    if (!classes) {
        SEXP v = Rf_protect(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(v, 0, Rf_mkChar("interrupt"));
        SET_STRING_ELT(v, 1, Rf_mkChar("error"));
        R_PreserveObject(v);
        Rf_unprotect(1);
        classes = v;
    }
    R_tryCatch(g->body, g->data, classes, guardcaught, g, nullptr, nullptr);
}

static int guard(SEXP (*body)(void *), void *data)
{
    guarded g = {body, data, 0};
    if (!R_ToplevelExec(guardrun, &g))
        g.outcome = 1;
    return g.outcome;
}

static SEXP checkinterrupt(void *)
{
    R_CheckUserInterrupt();
    return R_NilValue;
}

// An error here (in an event handler R runs while it checks) is not an
// interrupt.
int takeinterrupt() { return guard(checkinterrupt, nullptr) == 1; }

void interruptnewline() { REprintf("\n"); }

int interrupt_due(uint64_t *counter, uint64_t n)
{
    // At a few hundred MB/s, 4 MiB is about the hook's 50 ms.
    *counter += n;
    if (*counter < (4u << 20))
        return 0;
    *counter = 0;
    if (!takeinterrupt())
        return 0;
    interruptnewline();
    return 1;
}

/// Progress bars ///

enum { BAR_START, BAR_SET, BAR_DONE };

struct barcall {
    hostjob *h;
    int op;
    int32_t stage;
    double done, total;
    int shown;  // BAR_DONE: the bar was on the screen (cli had added it)
};

// The bar's settings: its name, cleared from the screen when done, and for
// the payload a format in bytes.
static SEXP barconfig(const barcall *c)
{
    const char *name = c->stage == JOB_SCRYPT ? "Deriving key from passphrase" : c->h->label;
    const char *format = nullptr;
    if (c->stage == JOB_PAYLOAD)
        format = ISNAN(c->total) ? "{cli::pb_spin} {cli::pb_name}{cli::pb_current_bytes} | "
                                   "{cli::pb_rate_bytes}"
                                 : "{cli::pb_name}{cli::pb_bar} {cli::pb_percent} | "
                                   "{cli::pb_current_bytes} of {cli::pb_total_bytes} | "
                                   "ETA: {cli::pb_eta}";
    int n = format ? 3 : 2;
    SEXP config = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(config, 0, Rf_mkString(name));
    SET_STRING_ELT(names, 0, Rf_mkChar("name"));
    SET_VECTOR_ELT(config, 1, Rf_ScalarLogical(1));
    SET_STRING_ELT(names, 1, Rf_mkChar("clear"));
    if (format) {
        SET_VECTOR_ELT(config, 2, Rf_mkString(format));
        SET_STRING_ELT(names, 2, Rf_mkChar("format"));
    }
    Rf_setAttrib(config, R_NamesSymbol, names);
    Rf_unprotect(2);
    return config;
}

static SEXP barbody(void *data)
{
    barcall *c = static_cast<barcall *>(data);
    hostjob *h = c->h;
    if (c->op == BAR_START) {
        SEXP config = Rf_protect(barconfig(c));
        SEXP bar = Rf_protect(cli_progress_bar(c->total, config));
        R_PreserveObject(bar);
        h->bar = bar;
        h->barstage = c->stage;
        Rf_unprotect(2);
    }
    if (c->op == BAR_DONE) {
        // cli's bar is an environment; "added" is set once it is drawn.
        SEXP added = TYPEOF(h->bar) == ENVSXP
                         ? Rf_findVarInFrame3(h->bar, Rf_install("added"), TRUE)
                         : R_NilValue;
        c->shown = TYPEOF(added) == LGLSXP && XLENGTH(added) == 1 && LOGICAL(added)[0] == 1;
        cli_progress_done(h->bar);
    } else {
        cli_progress_set(h->bar, c->done);
    }
    return R_NilValue;
}

// Runs one cli call; returns the call's shown. An error in cli ends the
// bar and the work goes on without one; an interrupt taken in its R code
// stops the work, as one taken by the hook does.
static int barcall_run(hostjob *h, int op, int32_t stage, uint64_t done, uint64_t total)
{
    barcall c = {h, op, stage, static_cast<double>(done),
                 total ? static_cast<double>(total) : R_NaReal, 0};
    int outcome = guard(barbody, &c);
    if (outcome == 1)
        h->stopped = h->interrupted = 1;
    if (outcome == 2 || op == BAR_DONE) {
        if (h->bar)
            R_ReleaseObject(h->bar);
        h->bar = nullptr;
        h->barstage = -1;
        if (outcome == 2)
            h->show = 0;
    }
    return c.shown;
}

// Shows the work of the payload and of scrypt, one bar per stage.
static void showprogress(hostjob *h, int32_t stage, uint64_t done, uint64_t total)
{
    if (stage != JOB_PAYLOAD && stage != JOB_SCRYPT)
        return;
    if (h->bar && h->barstage != stage)
        barcall_run(h, BAR_DONE, h->barstage, 0, 0);
    if (!h->stopped && h->show)
        barcall_run(h, h->bar ? BAR_SET : BAR_START, stage, done, total);
}

/// The hook ///

static int jobhook(void *arg, int32_t stage, uint64_t done, uint64_t total)
{
    hostjob *h = static_cast<hostjob *>(arg);
    if (h->stopped)
        return 1;
    uint64_t now = sys_clock();
    if (now < h->next)
        return 0;
    h->next = now + POLL_NS;
    if (takeinterrupt())
        h->stopped = h->interrupted = 1;
    else if (h->show)
        showprogress(h, stage, done, total);
    return h->stopped;
}

void job_begin(hostjob *h, const char *label)
{
    h->job = host_job();
    h->job.progress = jobhook;
    h->job.arg = h;
    h->label = label;
    h->show = progresswanted;
    h->stopped = 0;
    h->interrupted = 0;
    h->barstage = -1;
    h->bar = nullptr;
    h->next = sys_clock() + POLL_NS;
}

int job_end(hostjob *h)
{
    // An interrupt that came after the last visit still stops the call
    // before its output is named.
    if (!h->stopped && takeinterrupt())
        h->stopped = h->interrupted = 1;
    // A bar on the screen is cleared (cli's "clear"), which leaves the
    // cursor at the start of its line; R's newline after an interrupt
    // goes out only where no bar was.
    int shown = h->bar ? barcall_run(h, BAR_DONE, h->barstage, 0, 0) : 0;
    if (h->interrupted && !shown)
        interruptnewline();
    return h->stopped;
}

SEXP age_c_progress(SEXP show)
{
    eclear();
    progresswanted = TYPEOF(show) == LGLSXP && Rf_asLogical(show) == 1;
    return result_ok(Rf_ScalarLogical(progresswanted));
}
