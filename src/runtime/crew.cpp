// Worker threads: a crew shares the numbered jobs of one batch at a time
// between its leader (the caller's thread) and its workers.
//
// A batch is one 64-bit word: its generation, its job count and the next
// job to take. Threads take jobs with one compare-and-swap on that word
// (a worker only of a batch whose crew counts it) and count finished jobs
// on another, so that no lock is held for a job. A
// thread that runs out of jobs first spins for a short while (the next
// batch usually follows within microseconds) and only then sleeps on a
// condition variable: waking a sleeping thread costs a system call, and
// under some systems far more than that. On Windows the lock and condition
// variables are the system's own (a slim reader/writer lock and condition
// variables), not the threads library's emulation of POSIX ones, whose
// wake-ups go through kernel objects (ten times slower under Wine).
//
// Workers outlive the crew that made them: the process keeps one pool of
// them, which the next crew takes over, since a new thread may take
// milliseconds to start running (Wine again) and the crew's first batches
// would go without it. A crew made while the pool is taken (two callers at
// once) has workers of its own, joined when it stops. In the child of a
// fork the pool's threads do not exist: the child forgets the pool.
//
// The threads are std::threads. Their constructor throws when no thread
// can be made; that is caught here, where they are made, and the crew goes
// on with fewer. The lock and the condition variables throw only on misuse
// of the system's primitives; the functions are noexcept, so that even
// then no exception leaves this file.
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <csignal>
#include <pthread.h>
#endif
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "runtime/runtime.h"

namespace {

// The fields of a batch's word: the next job in the low 32 bits, the count
// in the next 16, the generation in the top 16. Counts are small (a batch
// of the payload engine has a few dozen jobs).
const int COUNT_SHIFT = 32, GEN_SHIFT = 48;
const uint64_t JOB_MASK = 0xffffffffu, FIELD_MASK = 0xffffu;

// How long a thread out of jobs spins before it sleeps.
const uint64_t SPIN_NS = 20000;

uint32_t jobof(uint64_t w) { return static_cast<uint32_t>(w & JOB_MASK); }
uint32_t countof(uint64_t w) { return static_cast<uint32_t>(w >> COUNT_SHIFT & FIELD_MASK); }
uint32_t genof(uint64_t w) { return static_cast<uint32_t>(w >> GEN_SHIFT); }

void relax()
{
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Spins until ready() holds, for at most SPIN_NS. Returns whether it does.
template <typename F>
bool spin(F ready)
{
    uint64_t until = 0;
    for (uint32_t i = 1;; i++) {
        if (ready())
            return true;
        relax();
        if (i % 64 == 0) {
            uint64_t now = sys_clock();
            if (!until)
                until = now + SPIN_NS;
            else if (now >= until)
                return ready();
        }
    }
}

#ifdef _WIN32
class sleeplock {
public:
    void lock() { AcquireSRWLockExclusive(&l_); }
    void unlock() { ReleaseSRWLockExclusive(&l_); }
    SRWLOCK *native() { return &l_; }

private:
    SRWLOCK l_ = SRWLOCK_INIT;
};

class sleepcond {
public:
    // held is locked, as with std::condition_variable.
    template <typename Held, typename P>
    void wait(Held &held, P ready)
    {
        while (!ready())
            SleepConditionVariableSRW(&c_, held.mutex()->native(), INFINITE, 0);
    }
    void notify_one() { WakeConditionVariable(&c_); }
    void notify_all() { WakeAllConditionVariable(&c_); }

private:
    CONDITION_VARIABLE c_ = CONDITION_VARIABLE_INIT;
};
#else
using sleeplock = std::mutex;
using sleepcond = std::condition_variable;
#endif

}  // namespace

struct crewstate {
    std::atomic<uint64_t> batch{0};    // generation, count, next job to take
    std::atomic<int> active{0};        // workers 0 .. active - 1 take jobs
    bool pooled = false;               // the process's pool, kept when the crew stops
    std::atomic<uint32_t> done{0};     // jobs of the batch finished
    std::atomic<uint32_t> sleepers{0}; // workers asleep, or about to sleep, on posted
    std::atomic<bool> leaderasleep{false};
    std::atomic<bool> stopping{false};
    // Written by the leader before it publishes the batch's word, and left
    // alone until every job of the batch has finished.
    void (*fn)(void *arg, uint32_t job) = nullptr;
    void *arg = nullptr;
    sleeplock lock;     // taken only to sleep and to wake
    sleepcond posted;   // a batch was posted, or the crew stops
    sleepcond finished; // the last job of a batch has finished
    sleepcond called;   // active grew, or the crew stops
    int workers = 0;
    // The workers' thread objects, made in place: the record comes from
    // sys_malloc, so that fault injection reaches it.
    alignas(std::thread) unsigned char threads[CREW_MAX][sizeof(std::thread)];

    std::thread &thread(int i)
    {
        return *std::launder(reinterpret_cast<std::thread *>(threads[i]));
    }
};

namespace {

// Takes a job of the current batch and runs it. Returns false, with the
// generation it found in *gen, when none was left. A worker (index >= 0)
// takes jobs only of batches of a crew that counts it: on a batch newer
// than *gen it first checks that it is below active (the crew set active
// before it posted, so the batch's word brings the crew's active with it)
// and, when it is not, returns false with *gen left as it was, so that it
// goes to wait until a crew calls it. The leader passes index -1. A job
// taken is always one of the current batch: the leader posts the next
// batch only after every job of this one has finished, this one included.
bool runone(crewstate *s, uint32_t *gen, int index)
{
    uint64_t w = s->batch.load(std::memory_order_acquire);
    for (;;) {
        if (jobof(w) >= countof(w)) {
            *gen = genof(w);
            return false;
        }
        if (genof(w) != *gen) {
            if (index >= s->active.load(std::memory_order_acquire))
                return false;
            *gen = genof(w);
        }
        if (s->batch.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            break;
    }
    uint32_t job = jobof(w), count = countof(w);
    s->fn(s->arg, job);
    if (s->done.fetch_add(1, std::memory_order_seq_cst) + 1 == count &&
        s->leaderasleep.load(std::memory_order_seq_cst)) {
        // The leader checks done under the lock before it sleeps: taking
        // the lock here means it has either seen the count or is asleep.
        { std::lock_guard<sleeplock> held(s->lock); }
        s->finished.notify_one();
    }
    return true;
}

void work(crewstate *s, int index)
{
    uint32_t seen = 0;
    for (;;) {
        if (index >= s->active.load(std::memory_order_acquire)) {
            // Not needed by the crew of the moment: asleep until one is.
            std::unique_lock<sleeplock> held(s->lock);
            s->called.wait(held, [s, index] {
                return s->stopping.load(std::memory_order_relaxed) ||
                       index < s->active.load(std::memory_order_relaxed);
            });
            if (s->stopping.load(std::memory_order_relaxed))
                return;
        }
        while (runone(s, &seen, index)) {
        }
        auto fresh = [s, seen] {
            return s->stopping.load(std::memory_order_acquire) ||
                   genof(s->batch.load(std::memory_order_seq_cst)) != seen;
        };
        if (!spin(fresh)) {
            std::unique_lock<sleeplock> held(s->lock);
            s->sleepers.fetch_add(1, std::memory_order_seq_cst);
            s->posted.wait(held, fresh);
            s->sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (s->stopping.load(std::memory_order_acquire))
            return;  // the last batch was waited for: nothing is left
    }
}

// Makes workers until s has want of them or no more can be made; they
// start with every signal blocked.
void hire(crewstate *s, int want)
{
#ifndef _WIN32
    // Workers inherit the signal mask of the thread that makes them: with
    // every signal blocked there, signals (R's interrupt among them) are
    // delivered to the leader's thread only. Windows has no signal masks:
    // R's interrupt there is a flag its console sets, read by the leader.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    while (s->workers < want) {
#ifdef TARNWELL_FAULTS
        if (fault_take(FAULT_ALLOC))
            break;
#endif
        try {
            new (s->threads[s->workers]) std::thread(work, s, s->workers);
        } catch (...) {
            break;
        }
        s->workers++;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// Stops and joins the workers of s and frees it. No batch may be running.
void dismiss(crewstate *s)
{
    {
        std::lock_guard<sleeplock> held(s->lock);
        s->stopping.store(true, std::memory_order_seq_cst);
    }
    s->posted.notify_all();
    s->called.notify_all();
    for (int i = 0; i < s->workers; i++) {
        s->thread(i).join();
        s->thread(i).~thread();
    }
    s->~crewstate();
    sys_free(s);
}

crewstate *newstate(bool pooled)
{
    void *block = sys_malloc(sizeof(crewstate));
    if (!block)
        return nullptr;
    crewstate *s = new (block) crewstate;
    s->pooled = pooled;
    return s;
}

// The pool: its record (null: none yet) and whether a crew has it.
std::atomic<crewstate *> pool{nullptr};
std::atomic<bool> pooltaken{false};

#ifndef _WIN32
void forgetpool()
{
    pool.store(nullptr, std::memory_order_relaxed);
}
#endif

}  // namespace

int crewstart(crew *c, int threads) noexcept
{
    c->state = nullptr;
    c->fn = nullptr;
    c->arg = nullptr;
    c->count = 0;
    if (threads > CREW_MAX)
        threads = CREW_MAX;
    if (threads <= 1)
        return 1;
    crewstate *s = nullptr;
    if (!pooltaken.exchange(true, std::memory_order_acquire)) {
        s = pool.load(std::memory_order_relaxed);
        if (!s) {
#ifndef _WIN32
            static bool forkhandled = false;
            if (!forkhandled)
                forkhandled = pthread_atfork(nullptr, nullptr, forgetpool) == 0;
#endif
            s = newstate(true);
            pool.store(s, std::memory_order_relaxed);
        }
        if (!s)
            pooltaken.store(false, std::memory_order_release);
    } else {
        s = newstate(false);
    }
    if (!s)
        return 1;
    hire(s, threads - 1);
    int working = s->workers < threads - 1 ? s->workers : threads - 1;
    if (working == 0) {
        if (s->pooled)
            pooltaken.store(false, std::memory_order_release);
        else
            dismiss(s);
        return 1;
    }
    if (working > s->active.load(std::memory_order_relaxed)) {
        {
            std::lock_guard<sleeplock> held(s->lock);
            s->active.store(working, std::memory_order_release);
        }
        s->called.notify_all();
    } else {
        s->active.store(working, std::memory_order_release);
    }
    c->state = s;
    return working + 1;
}

void crewpost(crew *c, void (*fn)(void *arg, uint32_t job), void *arg,
              uint32_t count) noexcept
{
    crewstate *s = c->state;
    if (!s) {
        c->fn = fn;
        c->arg = arg;
        c->count = count;
        return;
    }
    s->fn = fn;
    s->arg = arg;
    s->done.store(0, std::memory_order_relaxed);
    // Only the leader writes the generation: the next one follows the word's.
    uint32_t gen = (genof(s->batch.load(std::memory_order_relaxed)) + 1) & FIELD_MASK;
    c->count = count;
    // The store publishes fn, arg and done with the word.
    s->batch.store(static_cast<uint64_t>(gen) << GEN_SHIFT |
                       static_cast<uint64_t>(count) << COUNT_SHIFT,
                   std::memory_order_seq_cst);
    // A worker counts itself a sleeper before it last looks at the word:
    // either it sees this batch, or this sees it and wakes it.
    if (count && s->sleepers.load(std::memory_order_seq_cst)) {
        { std::lock_guard<sleeplock> held(s->lock); }
        s->posted.notify_all();
    }
}

void crewwait(crew *c) noexcept
{
    crewstate *s = c->state;
    if (!s) {
        for (uint32_t i = 0; i < c->count; i++)
            c->fn(c->arg, i);
        c->count = 0;
        return;
    }
    uint32_t gen = 0;
    while (runone(s, &gen, -1)) {
    }
    const uint32_t count = c->count;
    auto finished = [s, count] { return s->done.load(std::memory_order_seq_cst) == count; };
    if (!spin(finished)) {
        std::unique_lock<sleeplock> held(s->lock);
        s->leaderasleep.store(true, std::memory_order_seq_cst);
        s->finished.wait(held, finished);
        s->leaderasleep.store(false, std::memory_order_relaxed);
    }
}

void crewstop(crew *c) noexcept
{
    crewstate *s = c->state;
    if (!s)
        return;
    c->state = nullptr;
    if (s->pooled)
        pooltaken.store(false, std::memory_order_release);
    else
        dismiss(s);
}

void crewshutdown() noexcept
{
    if (pooltaken.exchange(true, std::memory_order_acquire))
        return;  // a crew has the pool
    crewstate *s = pool.exchange(nullptr, std::memory_order_relaxed);
    if (s)
        dismiss(s);
    pooltaken.store(false, std::memory_order_release);
}

const char job_interrupted[] = "interrupted";

int jobpoll(const jobctl *job, int32_t stage, uint64_t done, uint64_t total)
{
    return job && job->progress ? job->progress(job->arg, stage, done, total) : 0;
}
