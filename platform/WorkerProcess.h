#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

/*  A child process of this program started in a worker mode, and what a worker does to go with its
    parent. The child gets one descriptor of ours as its descriptor 3 (the control channel); nothing
    else is inherited (everything here is opened close-on-exec).

    Threads: limitMs on any thread; start, waitForExit and kill on any thread, one at a time per child (the owner orders
    them). dieWithParent in the child, first thing in its worker mode.
*/
class WorkerProcess
{
public:
    /** Starts this program's own executable with arguments, channelFd becoming the child's descriptor 3.
        -1 when it cannot be started. */
    static pid_t start (const std::vector<std::string>& arguments, int channelFd);

    /** Waits up to timeoutMs for the child to end and reaps it; true with its wait status then. */
    static bool waitForExit (pid_t pid, int timeoutMs, int& status);
    /** SIGKILL, then reaps; the wait status. */
    static int killAndReap (pid_t pid);

    /** Child side: the kernel kills this process when the parent dies; exits at once when the parent
        (expectedParent) is already gone. */
    static void dieWithParent (pid_t expectedParent);

    /** A time limit of the worker machinery: the positive whole number of milliseconds in the environment
        variable, else fallbackMs (tests lower the limits this way). */
    static int limitMs (const char* variable, int fallbackMs);

    /** A text for the log: "signal 11 (SIGSEGV)", "exit code 3". */
    static std::string describe (int status);

    static constexpr int channelDescriptor = 3;
};
