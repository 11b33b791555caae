#pragma once
#include <sys/types.h>
#include <vector>

/*  What a process holds in memory, read from /proc (Linux), for the benchmarks. Any thread.

    A plug-in worker is the bridge's own executable: their code pages are shared, so the bridge's and its
    workers' resident sizes added up count those pages once per process. Their proportional sizes (each
    shared page split between the processes that map it) add up to what they hold together.
*/
class ProcessMemory
{
public:
    /** A "key: N kB" line of /proc/<pid>/status (e.g. "VmRSS:", "VmHWM:"); -1 when there is none. */
    static long statusKb (pid_t pid, const char* key);
    /** The proportional set size (Pss of /proc/<pid>/smaps_rollup); -1 when it cannot be read. */
    static long proportionalKb (pid_t pid);
    /** The proportional set sizes of the processes added up (those that cannot be read count 0). */
    static long proportionalKb (const std::vector<pid_t>& pids);
    /** The processes' anonymous memory (RssAnon) added up, plus the whole system's shared memory (Shmem of
        /proc/meminfo: memfd areas two of them map count once). Cheap to read and free of the races of
        adding up proportional sizes while a shared area is mapped or let go, so it suits following growth
        from moment to moment (other processes' shared memory moves it too: compare before and after). */
    static long privateAndSharedKb (const std::vector<pid_t>& pids);
};
