// The crew of worker threads: every job of every batch runs exactly once,
// with the leader's thread or without it, workers do share the work and
// never see a signal, the next crew takes over the workers of the one
// before, and a crew that cannot make its threads still runs everything on
// the leader's.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <pthread.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

struct tally {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> others{0};    // jobs run off the leader's thread
    std::atomic<int> unmasked{0};  // jobs run with SIGINT deliverable, off the leader's
    std::thread::id leader = std::this_thread::get_id();
    std::mutex lock;
    std::set<int> workers;  // the threads other than the leader's that ran jobs (threadserial)
    explicit tally(size_t n) : runs(n) {}
};

// A number for the calling thread, new for every thread (a thread's id may
// be reused once it has ended).
int threadserial()
{
    static std::atomic<int> made{0};
    thread_local int serial = ++made;
    return serial;
}

void count(void *arg, uint32_t job)
{
    tally *t = static_cast<tally *>(arg);
    t->runs[job]++;
    if (std::this_thread::get_id() != t->leader) {
        t->others++;
        {
            std::lock_guard<std::mutex> held(t->lock);
            t->workers.insert(threadserial());
        }
#ifndef _WIN32  // no signal masks on Windows
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (!sigismember(&mask, SIGINT))
            t->unmasked++;
#endif
    }
    // Long enough that no thread can take every job before the others wake.
    // Windows sleeps whole milliseconds: a shorter sleep returns at once.
#ifdef _WIN32
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
#else
    std::this_thread::sleep_for(std::chrono::microseconds(100));
#endif
}

TEST(Crew, EveryJobRunsOnceInEveryBatch)
{
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        crew c;
        EXPECT_EQ(crewstart(&c, threads), threads);
        for (uint32_t n : {0u, 1u, 3u, 200u}) {
            tally t(n);
            crewpost(&c, count, &t, n);
            crewwait(&c);
            for (uint32_t i = 0; i < n; i++)
                EXPECT_EQ(t.runs[i], 1) << "job " << i << " of " << n;
            if (threads > 1 && n == 200) {
                EXPECT_GT(t.others, 0) << "the workers took jobs";
            }
            EXPECT_EQ(t.unmasked, 0) << "a worker could take a signal";
        }
        crewstop(&c);
        EXPECT_EQ(c.state, nullptr);
    }
}

// Jobs posted before the leader waits run meanwhile on the workers.
TEST(Crew, WorkersRunPostedJobsWhileTheLeaderDoesOtherWork)
{
    crew c;
    ASSERT_EQ(crewstart(&c, 2), 2);
    tally t(8);
    t.leader = std::thread::id();  // every job counts as a worker's
    crewpost(&c, count, &t, 8);
    for (int i = 0; i < 1000 && t.others < 8; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(t.others, 8);
    crewwait(&c);
    crewstop(&c);
}

// The workers wait between crews for the next one, which asks for as many
// as it wants: a smaller crew leaves the others idle, a larger one makes
// what is missing. Until crewshutdown, when they are joined.
TEST(Crew, TheNextCrewTakesOverTheWorkers)
{
    crewshutdown();
    std::set<int> seen;
    // Crews one after the other: their threads, and the most threads new to
    // the pool among their workers.
    const struct {
        int threads;
        size_t newcomers;
    } crews[] = {{3, 2}, {3, 0}, {2, 0}, {4, 1}};
    for (const auto &k : crews) {
        SCOPED_TRACE(k.threads);
        crew c;
        ASSERT_EQ(crewstart(&c, k.threads), k.threads);
        tally t(300);
        crewpost(&c, count, &t, 300);
        crewwait(&c);
        crewstop(&c);
        EXPECT_LE(t.workers.size(), (size_t)k.threads - 1);
        size_t fresh = 0;
        for (int id : t.workers)
            fresh += seen.insert(id).second;
        EXPECT_LE(fresh, k.newcomers);
    }
    EXPECT_LE(seen.size(), 3u);
    crewshutdown();
    // A new pool: new threads.
    crew c;
    ASSERT_EQ(crewstart(&c, 2), 2);
    tally t(100);
    crewpost(&c, count, &t, 100);
    crewwait(&c);
    crewstop(&c);
    for (int id : t.workers)
        EXPECT_EQ(seen.count(id), 0u);
    crewshutdown();
}

// Two crews at once (two callers): the second has workers of its own, and
// each batch runs on its crew's threads only.
TEST(Crew, ACrewBesideThePoolHasItsOwnWorkers)
{
    crew a, b;
    ASSERT_EQ(crewstart(&a, 2), 2);
    ASSERT_EQ(crewstart(&b, 3), 3);
    tally ta(200), tb(200);
    crewpost(&a, count, &ta, 200);
    crewpost(&b, count, &tb, 200);
    crewwait(&b);
    crewwait(&a);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(ta.runs[i], 1);
        EXPECT_EQ(tb.runs[i], 1);
    }
    for (int id : ta.workers)
        EXPECT_EQ(tb.workers.count(id), 0u) << "a worker served both crews";
    crewstop(&b);
    crewstop(&a);
    crewshutdown();
}

#ifndef _WIN32
// A fork's child has none of the pool's threads: its crews make their own.
// A job that waits (up to two seconds) until every job of its batch has
// started: a batch of n such jobs holds n threads at once.
void meet(void *arg, uint32_t)
{
    auto *arrived = static_cast<std::atomic<int> *>(arg);
    arrived->fetch_add(1);
    for (uint64_t until = sys_clock() + 2000000000ull; arrived->load() < 3 && sys_clock() < until;)
        std::this_thread::yield();
}

TEST(Crew, AForkedChildMakesItsOwnWorkers)
{
    crew c;
    ASSERT_EQ(crewstart(&c, 3), 3);
    // Both workers have run a job, so they are past their start before the
    // fork: a sanitizer's runtime holds its thread list locked while a
    // thread starts, and a child forked then would wait on it for ever.
    std::atomic<int> arrived{0};
    crewpost(&c, meet, &arrived, 3);
    crewwait(&c);
    crewstop(&c);  // two idle workers in the pool
    pid_t pid = fork();
    if (pid == 0) {
        crew k;
        int made = crewstart(&k, 3);
        tally t(200);
        crewpost(&k, count, &t, 200);
        crewwait(&k);
        crewstop(&k);
        crewshutdown();
        int once = 1;
        for (int i = 0; i < 200; i++)
            once &= t.runs[i] == 1;
        _exit(made == 3 && once && t.others > 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    crewshutdown();
}
#endif

// The second thread (or the record) cannot be made: the crew is as large as
// what could be made, down to the leader alone, and runs every job.
TEST(Crew, ThreadsThatCannotBeMadeLeaveASmallerCrew)
{
    crewshutdown();  // the record is made anew
    for (long failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        fault_arm(FAULT_ALLOC, failing, ENOMEM);
        crew c;
        int made = crewstart(&c, 4);
        fault_arm(FAULT_ALLOC, 0, 0);
        // The record is the first allocation, then one per thread.
        EXPECT_EQ(made, failing == 1 ? 1 : (int)failing - 1);
        tally t(50);
        crewpost(&c, count, &t, 50);
        crewwait(&c);
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(t.runs[i], 1);
        crewstop(&c);
        crewshutdown();
    }
}

}  // namespace
