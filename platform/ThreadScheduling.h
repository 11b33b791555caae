#pragma once
#include <cstdint>

/*  A thread's scheduling: its policy (normal, or a realtime one: first-in first-out or round robin) and
    its realtime priority, read from the calling thread and applied to the calling thread (Linux). A
    plug-in worker's processing thread takes on the scheduling of the bridge's thread that hands it each
    block, so that a live block, handed over by the audio device's thread, is worked on at that thread's
    priority and a busy machine does not wake the worker late.

    No allocation and no lock (system calls on the calling thread only): safe on an audio thread.

    Threads: any; each call concerns the calling thread alone.
*/
struct ThreadScheduling
{
    int32_t policy = 0;     // SCHED_OTHER, SCHED_FIFO or SCHED_RR
    int32_t priority = 0;   // 1..99 for a realtime policy, else 0

    /** The calling thread's scheduling (normal when it cannot be read). */
    static ThreadScheduling ofThisThread();
    /** The calling thread's, read on the first call on that thread and kept: for a thread whose
        scheduling is set once as it starts, as an audio device's thread is. */
    static ThreadScheduling ofThisThreadOnce();

    /** Asks for this scheduling for the calling thread; anything but a realtime policy with a priority in
        its range is asked for as normal scheduling. False where the system refuses (without the right to
        realtime scheduling): the thread stays as it was. */
    bool applyToThisThread() const;

    bool isRealtime() const;
    bool operator== (const ThreadScheduling& other) const { return policy == other.policy && priority == other.priority; }
    bool operator!= (const ThreadScheduling& other) const { return ! operator== (other); }
};
