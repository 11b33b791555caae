#pragma once
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

/*  Waiting for something another process or thread does: the predicate is asked, then asked again
    after a short sleep, until it holds or the deadline has passed. Returns whether it held; it is
    asked once more at the deadline, never after. Runs the predicate on the calling thread (any thread).

    The pause between two asks is 5 ms unless told otherwise: a predicate that starts a process or
    reads a growing file each time wants a longer one.
*/
template <typename Predicate>
bool waitUntil (std::chrono::steady_clock::time_point deadline, Predicate&& holds,
                std::chrono::milliseconds pause = std::chrono::milliseconds (5))
{
    for (;;)
    {
        if (holds())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for (std::min<std::chrono::steady_clock::duration> (pause, deadline - now));
    }
}

template <typename Rep, typename Period, typename Predicate>
bool waitUntil (std::chrono::duration<Rep, Period> timeout, Predicate&& holds,
                std::chrono::milliseconds pause = std::chrono::milliseconds (5))
{
    return waitUntil (std::chrono::steady_clock::now() + timeout, std::forward<Predicate> (holds), pause);
}
