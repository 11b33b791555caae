// The tests' own child-process helper and condition wait: what a child prints reaches the right place,
// it sees the environment it was given, and no wait outlives its bound or leaves a process behind.
#include "Process.h"
#include "WaitUntil.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// Only standard error is redirected; standard output keeps its default, which the first test shows
// is to be captured.
Process::Options errorsTo (Process::Output output)
{
    Process::Options options;
    options.standardError = output;
    return options;
}

bool processExists (pid_t pid)
{
    // Signal 0 delivers nothing and only checks the pid. A refusal for lack of permission still
    // means the process exists, and so does a zombie, so false proves that the child was also
    // collected.
    return ::kill (pid, 0) == 0 || errno != ESRCH;
}
}

TEST (Process, RunReturnsWhatTheCommandPrintedAndHowItEnded)
{
    // One command gives each stream its own text and a non-zero exit code, so a mix-up of any of
    // the three shows.
    const std::vector<std::string> command { "sh", "-c", "echo out; echo err >&2; exit 3" };

    const auto quiet = Process::run (command, 10s, errorsTo (Process::Output::discard));
    EXPECT_TRUE (quiet.started);
    EXPECT_EQ (quiet.output, "out\n");
    EXPECT_EQ (quiet.exitCode(), 3);

    const auto both = Process::run (command, 10s, errorsTo (Process::Output::capture));
    EXPECT_NE (both.output.find ("out\n"), std::string::npos) << both.output;
    EXPECT_NE (both.output.find ("err\n"), std::string::npos) << both.output;

    // More than a pipe holds, so the reader must keep up with the writer.
    const auto big = Process::run ({ "sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x" }, 10s);
    EXPECT_EQ (big.output, std::string (200000, 'x'));
    EXPECT_EQ (big.exitCode(), 0);

    // A program that cannot be found still counts as started; the failure arrives as exit code
    // 127, as a shell reports it.
    const auto missing = Process::run ({ "vb-no-such-program-here" }, 10s);
    EXPECT_TRUE (missing.started);
    EXPECT_EQ (missing.exitCode(), 127);
}

TEST (Process, TheChildGetsThisEnvironmentWithTheChanges)
{
    ::setenv ("VB_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv ("VB_PROCESS_TEST_GONE", "still here", 1);
    Process::Options options;
    options.setEnvironment["VB_PROCESS_TEST_SET"] = "a value with spaces";
    // The shell form with "-unset" prints its fallback only for a variable that is absent, so one
    // merely set to empty would fail the comparison.
    options.unsetEnvironment.push_back ("VB_PROCESS_TEST_GONE");
    const auto result = Process::run (
        { "sh", "-c", "echo \"$VB_PROCESS_TEST_KEPT|$VB_PROCESS_TEST_SET|${VB_PROCESS_TEST_GONE-unset}\"" }, 10s, options);
    EXPECT_EQ (result.output, "kept|a value with spaces|unset\n");
    ::unsetenv ("VB_PROCESS_TEST_KEPT");
    ::unsetenv ("VB_PROCESS_TEST_GONE");
}

TEST (Process, OutputSentToAFileIsAppendedFromBothStreams)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/vb-process-test-XXXXXX";
    ASSERT_NE (::mkdtemp (folder), nullptr);
    const std::string file = std::string (folder) + "/output.txt";
    Process::Options options;
    options.outputFile = file;
    options.standardOutput = Process::Output::appendToFile;
    options.standardError = Process::Output::appendToFile;
    // Two processes in turn on one file: if the second truncated it, the first one's lines would
    // be missing.
    for (const auto* line : { "first", "second" })
    {
        Process process;
        ASSERT_TRUE (process.start ({ "sh", "-c", std::string ("echo ") + line + "; echo " + line + "-err >&2" }, options));
        // Waiting here fixes the order of the lines across the two processes.
        EXPECT_EQ (process.waitForExit (10s), 0);
    }
    std::stringstream text;
    text << std::ifstream (file).rdbuf();
    EXPECT_EQ (text.str(), "first\nfirst-err\nsecond\nsecond-err\n");
    ::unlink (file.c_str());
    ::rmdir (folder);
}

TEST (Process, ASignalledProcessIsWaitedForWithinTheBound)
{
    Process sleeper;
    EXPECT_FALSE (sleeper.isRunning());
    EXPECT_EQ (sleeper.waitForExit (0ms), std::nullopt) << "never started";

    ASSERT_TRUE (sleeper.start ({ "sleep", "30" }));
    // Kept now, because id() gives -1 once the process has been collected.
    const auto pid = sleeper.id();
    EXPECT_GT (pid, 0);
    EXPECT_TRUE (sleeper.isRunning());
    // A wait that times out returns no status and leaves the child running, so it can still be
    // signalled below.
    EXPECT_EQ (sleeper.waitForExit (50ms), std::nullopt);

    EXPECT_TRUE (sleeper.signal (SIGTERM));
    const auto status = sleeper.waitForExit (10s);
    ASSERT_TRUE (status.has_value());
    // The status is the raw one from wait, so it takes the system's macros to tell a signal from
    // an exit code.
    EXPECT_TRUE (WIFSIGNALED (*status) && WTERMSIG (*status) == SIGTERM) << *status;
    EXPECT_EQ (sleeper.id(), -1);
    EXPECT_FALSE (sleeper.signal (SIGTERM)) << "nothing left to signal";
    EXPECT_EQ (sleeper.waitForExit (0ms), status) << "the status stays";
    EXPECT_FALSE (processExists (pid)) << "collected, not left a zombie";
}

TEST (Process, NothingOutlivesItsBoundOrItsOwner)
{
    const auto started = std::chrono::steady_clock::now();
    // With exec the sleep takes over the shell's own process. A separate sleep would survive the
    // killing of the shell and hold the output pipe open.
    const auto result = Process::run ({ "sh", "-c", "echo before; exec sleep 30" }, 300ms);
    EXPECT_LT (std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ (result.status, std::nullopt);
    // Without a status there is no exit code, which reads as -1, while the output printed before
    // the time ran out is kept.
    EXPECT_EQ (result.exitCode(), -1);
    EXPECT_EQ (result.output, "before\n");

    // Declared outside the block, since it is needed after its owner has been destroyed.
    pid_t pid = -1;
    {
        Process left;
        ASSERT_TRUE (left.start ({ "sleep", "30" }));
        pid = left.id();
    }
    EXPECT_FALSE (processExists (pid)) << "killed and collected by the destructor";
}

TEST (WaitUntil, AsksUntilTheConditionHoldsOrTheTimeIsUp)
{
    int asked = 0;
    EXPECT_TRUE (waitUntil (10s, [&] { return ++asked == 3; }));
    EXPECT_EQ (asked, 3);

    asked = 0;
    const auto started = std::chrono::steady_clock::now();
    // Asks at 0, 20, 40, 60 and 80 ms and a last one at 100 ms make 6. The bounds below leave room
    // for one more, and for far fewer when a loaded machine oversleeps.
    EXPECT_FALSE (waitUntil (100ms, [&] { ++asked; return false; }, 20ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE (took, 100ms);
    EXPECT_LT (took, 2s);
    EXPECT_GE (asked, 2);
    EXPECT_LE (asked, 7) << "one ask per pause, and one at the deadline";

    asked = 0;
    // This call passes a point in time instead of a duration.
    EXPECT_FALSE (waitUntil (std::chrono::steady_clock::now() - 1s, [&] { ++asked; return false; }));
    EXPECT_EQ (asked, 1) << "a deadline already past still gets one ask";
}
