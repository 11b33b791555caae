/*
 * Uses the raw futex system call, where the kernel compares the word and goes to sleep as one
 * step, so a change made just before the wait is noticed.
 */
#include "Futex.h"
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

void Futex::wait (std::atomic<uint32_t>& word, uint32_t expected, long timeoutMicros)
{
    timespec timeout {};
    // For example, 1500000 microseconds become 1 s and 500000000 ns.
    timeout.tv_sec = timeoutMicros / 1000000;
    timeout.tv_nsec = (timeoutMicros % 1000000) * 1000;
    ::syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAIT, expected,
               timeoutMicros < 0 ? nullptr : &timeout, nullptr, 0);
}

void Futex::wakeAll (std::atomic<uint32_t>& word)
{
    ::syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
