#pragma once
#include <sys/types.h>
#include <vector>

/*  The processor time processes have used, read from /proc (Linux), for the benchmarks: on a busy
    machine a render's wall time varies with what else runs, while the time the bridge and its workers
    spent on the processors does much less. Any thread.
*/
class ProcessCpuTime
{
public:
    /** User and system time of every thread of the processes so far, added up, in milliseconds (to the
        kernel's clock tick, usually 10 ms); a process that cannot be read counts 0. */
    static double milliseconds (const std::vector<pid_t>& pids);
};
