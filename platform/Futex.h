#pragma once
#include <atomic>
#include <cstdint>

/*  Wake-ups between processes on a 32-bit word in shared memory (Linux futexes, not the private kind,
    so the word may be mapped at different addresses in each process). No allocation and no lock: safe
    on an audio thread.

    Threads: any; a word may be waited on and woken from any number of threads and processes.
*/
class Futex
{
public:
    static_assert (sizeof (std::atomic<uint32_t>) == sizeof (uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                   "a futex word must be a plain 32-bit word");

    /** Sleeps while word holds expected, for at most timeoutMicros (negative: no limit). Returns at once
        when the word differs; may also return early (a wake-up for another value, a signal). */
    static void wait (std::atomic<uint32_t>& word, uint32_t expected, long timeoutMicros);
    /** Wakes every waiter on word. */
    static void wakeAll (std::atomic<uint32_t>& word);
};
