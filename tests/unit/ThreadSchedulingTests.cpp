// A thread's scheduling read and applied (a plug-in worker's processing thread takes on the bridge's
// audio thread's): each case on a thread of its own, so the test process keeps its own scheduling.
#include "platform/ThreadScheduling.h"
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

namespace
{
template <typename Body>
void onNewThread (Body&& body)
{
    std::thread thread (std::forward<Body> (body));
    thread.join();
}

/** Whether this process may use realtime scheduling at all (root, or a realtime limit). */
bool realtimeAllowed()
{
    bool allowed = false;
    onNewThread ([&] { allowed = ThreadScheduling { SCHED_FIFO, 1 }.applyToThisThread(); });
    return allowed;
}
}

// A realtime scheduling read from one thread and applied to another is the same there, and applying
// normal scheduling takes it back.
TEST (ThreadScheduling, AppliedRealtimeSchedulingReadsBackTheSameAndNormalUndoesIt)
{
    if (! realtimeAllowed())
        GTEST_SKIP() << "this process may not use realtime scheduling";

    ThreadScheduling read;
    onNewThread ([&]
    {
        ASSERT_TRUE ((ThreadScheduling { SCHED_FIFO, 7 }.applyToThisThread()));
        read = ThreadScheduling::ofThisThread();
    });
    EXPECT_EQ (read.policy, SCHED_FIFO);
    EXPECT_EQ (read.priority, 7);
    EXPECT_TRUE (read.isRealtime());

    onNewThread ([&]
    {
        ASSERT_TRUE (read.applyToThisThread());
        EXPECT_EQ (ThreadScheduling::ofThisThread(), read);
        ASSERT_TRUE (ThreadScheduling {}.applyToThisThread());
        EXPECT_EQ (ThreadScheduling::ofThisThread(), ThreadScheduling {});
    });
}

// What is not a realtime policy with a priority in its range (an unknown policy, a priority out of
// range, a realtime policy without one) is applied as normal scheduling, never refused or kept.
TEST (ThreadScheduling, AnythingButAValidRealtimeSchedulingIsAppliedAsNormal)
{
    const bool raised = realtimeAllowed();   // then each thread starts realtime, to be taken back
    for (const ThreadScheduling odd : { ThreadScheduling { 42, 5 }, ThreadScheduling { SCHED_FIFO, 150 },
                                        ThreadScheduling { SCHED_RR, 0 }, ThreadScheduling { -1, -1 } })
    {
        EXPECT_FALSE (odd.isRealtime()) << odd.policy << " " << odd.priority;
        onNewThread ([&]
        {
            if (raised)
                ThreadScheduling { SCHED_FIFO, 3 }.applyToThisThread();
            EXPECT_TRUE (odd.applyToThisThread()) << odd.policy << " " << odd.priority;
            EXPECT_EQ (ThreadScheduling::ofThisThread(), ThreadScheduling {}) << odd.policy << " " << odd.priority;
        });
    }
}
