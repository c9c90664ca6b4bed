// Worker threads: a crew shares the numbered jobs of one batch at a time
// between its leader (the caller's thread) and its workers, which take the
// next job under one lock and run it outside the lock.
//
// The threads are std::threads. Their constructor throws when no thread
// can be made; that is caught here, where they are made, and the crew goes
// on with fewer. The lock and the condition variables throw only on misuse
// of the system's primitives; the functions are noexcept, so that even
// then no exception leaves this file.
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

#include "runtime/runtime.h"

struct crewstate {
    std::mutex lock;
    std::condition_variable posted;    // a batch was posted, or the crew stops
    std::condition_variable finished;  // the last job of a batch has finished
    void (*fn)(void *arg, uint32_t job) = nullptr;
    void *arg = nullptr;
    uint32_t count = 0;  // jobs in the batch
    uint32_t next = 0;   // the next job to take
    uint32_t done = 0;   // jobs finished
    bool stopping = false;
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

// Takes the next job while one is left and the lock is held; runs it
// without the lock. Returns false when no job was left.
bool runone(crewstate *s, std::unique_lock<std::mutex> &held)
{
    if (s->next >= s->count)
        return false;
    uint32_t job = s->next++;
    void (*fn)(void *, uint32_t) = s->fn;
    void *arg = s->arg;
    held.unlock();
    fn(arg, job);
    held.lock();
    if (++s->done == s->count)
        s->finished.notify_all();
    return true;
}

void work(crewstate *s)
{
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        s->posted.wait(held, [s] { return s->stopping || s->next < s->count; });
        if (!runone(s, held))
            return;  // stopping, and nothing is left to take
    }
}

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
    void *block = sys_malloc(sizeof(crewstate));
    if (!block)
        return 1;
    crewstate *s = new (block) crewstate;
#ifndef _WIN32
    // Workers inherit the signal mask of the thread that makes them: with
    // every signal blocked there, signals (R's interrupt among them) are
    // delivered to the leader's thread only. Windows has no signal masks:
    // R's interrupt there is a flag its console sets, read by the leader.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    while (s->workers < threads - 1) {
#ifdef TARNWELL_FAULTS
        if (fault_take(FAULT_ALLOC))
            break;
#endif
        try {
            new (s->threads[s->workers]) std::thread(work, s);
        } catch (...) {
            break;
        }
        s->workers++;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    if (s->workers == 0) {
        s->~crewstate();
        sys_free(block);
        return 1;
    }
    c->state = s;
    return s->workers + 1;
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
    {
        std::lock_guard<std::mutex> held(s->lock);
        s->fn = fn;
        s->arg = arg;
        s->count = count;
        s->next = s->done = 0;
    }
    s->posted.notify_all();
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
    std::unique_lock<std::mutex> held(s->lock);
    while (runone(s, held)) {
    }
    s->finished.wait(held, [s] { return s->done == s->count; });
}

void crewstop(crew *c) noexcept
{
    crewstate *s = c->state;
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> held(s->lock);
        s->stopping = true;
    }
    s->posted.notify_all();
    for (int i = 0; i < s->workers; i++) {
        s->thread(i).join();
        s->thread(i).~thread();
    }
    s->~crewstate();
    sys_free(s);
    c->state = nullptr;
}

const char job_interrupted[] = "interrupted";

int jobpoll(const jobctl *job, int32_t stage, uint64_t done, uint64_t total)
{
    return job && job->progress ? job->progress(job->arg, stage, done, total) : 0;
}
