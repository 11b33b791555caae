/*
 * Runs real jobs on RenderQueue's threads and checks order, parallelism and stopping. Jobs are
 * added under a session key; those of one key run one after another, while different keys may
 * overlap up to the thread count. A Journal hands out jobs that note their start and how many run
 * together, and the tests read it while the queue works or after stop. The checks rest on sleeps,
 * so the job lengths and pauses must keep their proportions.
 */
#include "server/RenderQueue.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

/** A job that records when it ran and can be held until released. */
struct Journal
{
    // Guards the list of names only; the two counters are atomic.
    std::mutex lock;
    std::vector<std::string> started;
    std::atomic<int> runningNow { 0 }, mostAtOnce { 0 };

    // The job holds a pointer to this Journal, so the Journal must outlive the queue that runs it;
    // the tests declare it first for that reason.
    std::function<void()> job (const std::string& name, std::chrono::milliseconds length = 0ms)
    {
        return [this, name, length]
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                started.push_back (name);
            }
            const auto now = ++runningNow;
            // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends
            // once another thread has stored a value at least as high.
            for (auto most = mostAtOnce.load(); now > most && ! mostAtOnce.compare_exchange_weak (most, now);) {}
            std::this_thread::sleep_for (length);
            --runningNow;
        };
    }

    std::vector<std::string> order()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return started;
    }
};
}

TEST (RenderQueue, OneSessionsJobsKeepTheirOrderWhileOtherSessionsGoAlongside)
{
    Journal journal;
    {
        RenderQueue queue (2);
        queue.add ("a", journal.job ("a1", 150ms));
        queue.add ("a", journal.job ("a2", 10ms));
        queue.add ("a", journal.job ("a3", 10ms));
        queue.add ("b", journal.job ("b1", 10ms));   // does not wait behind a's queue
        // At 100 ms a1 still has about 50 ms to run, while b1 has long had the second thread.
        std::this_thread::sleep_for (100ms);
        const auto early = journal.order();
        EXPECT_EQ (early, (std::vector<std::string> { "a1", "b1" })) << "b1 runs while a1 does; a2 waits for a1";
        EXPECT_TRUE (queue.stop (5000));
    }
    // stop drops what had not started; what ran of a, ran in order
    const auto order = journal.order();
    std::vector<std::string> ofA;
    for (const auto& name : order)
        if (name[0] == 'a')
            ofA.push_back (name);
    EXPECT_EQ (ofA.front(), "a1");
    EXPECT_TRUE (std::is_sorted (ofA.begin(), ofA.end()));
}

TEST (RenderQueue, NeverMoreAtOnceThanItsThreadsAndOneThreadIsArrivalOrder)
{
    for (const int threads : { 1, 2 })
    {
        Journal journal;
        RenderQueue queue (threads);
        for (const auto* key : { "a", "b", "c", "d", "e", "f" })
            queue.add (key, journal.job (key, 20ms));
        // Waits up to 2 s for all six to start, because stop would drop those still waiting.
        for (int i = 0; i < 200 && journal.order().size() < 6; ++i)
            std::this_thread::sleep_for (10ms);
        EXPECT_TRUE (queue.stop (5000));
        EXPECT_EQ (journal.order().size(), 6u) << threads;
        // Equality also proves that two threads really overlap, which the 20 ms jobs give them
        // time to do.
        EXPECT_EQ (journal.mostAtOnce.load(), threads);
        if (threads == 1)
            EXPECT_EQ (journal.order(), (std::vector<std::string> { "a", "b", "c", "d", "e", "f" }));
    }
}

TEST (RenderQueue, StopDropsWaitingJobsAndGivesUpOnARunningOneAfterItsBound)
{
    // Shared ownership, because the running job still reads this after the queue object is gone.
    auto release = std::make_shared<std::atomic<bool>> (false);
    auto dropped = std::make_shared<int> (0);   // counts owners: a dropped job's captures are destroyed
    auto ran = std::make_shared<std::atomic<int>> (0);
    {
        RenderQueue queue (1);
        queue.add ("a", [release, ran] { ++*ran; while (! *release) std::this_thread::sleep_for (5ms); });
        queue.add ("b", [dropped, ran] { ++*ran; });
        std::this_thread::sleep_for (50ms);
        EXPECT_FALSE (queue.stop (100)) << "the running job is still running";
        // Only the test's own pointer is left: the running job does not capture this one, and the
        // waiting job's copy went with it.
        EXPECT_EQ (dropped.use_count(), 1) << "the waiting job was destroyed unrun";
        queue.add ("c", [ran] { ++*ran; });   // refused after stop
    }
    *release = true;   // the left job ends on its own after the queue object has gone
    // Time for the released job to finish; the count of 1 then shows that neither b nor c ever
    // ran.
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (ran->load(), 1);
}
