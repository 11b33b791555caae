#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/*  A child process of a test: started from an argument list (the program is looked up on PATH unless
    the name has a slash) with this process's environment plus some changes; its standard output and
    error go to the test's own, nowhere, the end of a file, or a pipe that is read back. It can be sent
    signals and waited for with a bound. run() does all of that for a command whose output is wanted.

    A Process still running when it is destroyed is ended with SIGKILL and reaped; owners that want a
    gentler end send their own signal first.

    Threads: one thread starts, signals, waits for and reads a Process. start() prepares everything
    before it forks, so other threads of the test may go on meanwhile, but two threads should not start
    processes at the same moment (a pipe made by one could be inherited by the other's child).
*/
class Process
{
public:
    enum class Output
    {
        inherit,        // the test's own stream
        discard,        // /dev/null
        appendToFile,   // Options::outputFile, created if missing
        capture         // a pipe read back by readOutput(); standard error captured joins standard output
    };

    struct Options
    {
        std::map<std::string, std::string> setEnvironment;
        std::vector<std::string> unsetEnvironment;
        Output standardOutput = Output::inherit;
        Output standardError = Output::inherit;
        std::string outputFile;
        /** When non-zero, the child gets this signal if the test process ends first (Linux only). */
        int parentDeathSignal = 0;
    };

    struct Result
    {
        bool started = false;
        std::optional<int> status;   // the wait status; none if it did not start or ran past the bound
        std::string output;

        /** The exit code, or -1 if it did not exit normally (killed, timed out, never started). */
        int exitCode() const;
    };

    /** Runs a command to its end and returns its captured output (standard output, and standard error
        too if options ask to capture it). At the bound it is killed with SIGKILL. */
    static Result run (const std::vector<std::string>& argv, std::chrono::milliseconds bound, Options options);
    static Result run (const std::vector<std::string>& argv, std::chrono::milliseconds bound);

    Process() = default;
    ~Process();
    Process (const Process&) = delete;
    Process& operator= (const Process&) = delete;

    /** False if it could not fork; a program that cannot be executed ends at once with exit code 127. */
    bool start (const std::vector<std::string>& argv, const Options& options);
    bool start (const std::vector<std::string>& argv);

    /** The process id until its end has been collected; -1 before start() and after. */
    pid_t id() const { return pid; }
    bool isRunning();

    /** Sends the signal; false if the process is not running. */
    bool signal (int signalNumber);

    /** Waits up to the bound for the process to end; its wait status, or none on time-out. The status
        of a process that ended earlier is returned at once (none if it never started). */
    std::optional<int> waitForExit (std::chrono::milliseconds bound);

    /** Captured output until the process closes its end of the pipe or the bound passes. */
    std::string readOutput (std::chrono::milliseconds bound);

private:
    void killAndReap();
    void closeOutputPipe();

    pid_t pid = -1;
    std::optional<int> exitStatus;
    int outputPipe = -1;
};
