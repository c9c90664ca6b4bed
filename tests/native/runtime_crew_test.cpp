// The crew of worker threads: every job of every batch runs exactly once,
// with the leader's thread or without it, workers do share the work and
// never see a signal, and a crew that cannot make its threads still runs
// everything on the leader's.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

struct tally {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> others{0};    // jobs run off the leader's thread
    std::atomic<int> unmasked{0};  // jobs run with SIGINT deliverable, off the leader's
    std::thread::id leader = std::this_thread::get_id();
    explicit tally(size_t n) : runs(n) {}
};

void count(void *arg, uint32_t job)
{
    tally *t = static_cast<tally *>(arg);
    t->runs[job]++;
    if (std::this_thread::get_id() != t->leader) {
        t->others++;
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

// The second thread (or the record) cannot be made: the crew is as large as
// what could be made, down to the leader alone, and runs every job.
TEST(Crew, ThreadsThatCannotBeMadeLeaveASmallerCrew)
{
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
    }
}

}  // namespace
