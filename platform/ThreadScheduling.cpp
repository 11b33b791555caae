/*
 * Carries one thread's policy and priority over to another: read on the first, kept as two plain
 * numbers, then requested on the second.
 */
#include "ThreadScheduling.h"
#include <sched.h>

ThreadScheduling ThreadScheduling::ofThisThread()
{
    ThreadScheduling scheduling;
    const auto policy = ::sched_getscheduler (0);   // 0: the calling thread
    sched_param parameters {};
    if (policy < 0 || ::sched_getparam (0, &parameters) != 0)
        return scheduling;
    // The kernel reports reset-on-fork as an extra bit in the policy, which would make
    // isRealtime() miss SCHED_FIFO.
    scheduling.policy = policy & ~SCHED_RESET_ON_FORK;
    scheduling.priority = parameters.sched_priority;
    return scheduling;
}

ThreadScheduling ThreadScheduling::ofThisThreadOnce()
{
    thread_local bool known = false;
    thread_local ThreadScheduling scheduling;
    if (! known)
    {
        scheduling = ofThisThread();
        known = true;
    }
    return scheduling;
}

bool ThreadScheduling::isRealtime() const
{
    return (policy == SCHED_FIFO || policy == SCHED_RR)
        && priority >= ::sched_get_priority_min (policy) && priority <= ::sched_get_priority_max (policy);
}

bool ThreadScheduling::applyToThisThread() const
{
    sched_param parameters {};
    // SCHED_OTHER accepts only priority 0; the kernel rejects the call with any other value.
    parameters.sched_priority = isRealtime() ? priority : 0;
    return ::sched_setscheduler (0, isRealtime() ? policy : SCHED_OTHER, &parameters) == 0;
}
