/*
 * Runs a child whose arguments, environment and path are all built before the fork, then follows
 * it through pid, exitStatus and outputPipe. start, signal, waitForExit and the destructor ask
 * isRunning first, which also collects a child that has ended, stores its wait status and sets pid
 * to -1. Captured output should be read before waiting, as run does, since a child that fills the
 * pipe blocks until it is read.
 */
#include "Process.h"
#include "WaitUntil.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> environmentWith (const Process::Options& options)
{
    std::map<std::string, std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text (*entry);
        const auto equals = text.find ('=');
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string::npos)
            result[text.substr (0, equals)] = text.substr (equals + 1);
    }
    for (const auto& name : options.unsetEnvironment)
        result.erase (name);
    // Set after the removals, so a name in both lists ends up with its new value.
    for (const auto& [name, value] : options.setEnvironment)
        result[name] = value;
    return result;
}

// What execvp would run, found before forking (the child only calls what is safe after a fork). A name
// found nowhere is passed on as it is, so that the child fails to execute it and ends with 127.
std::string executablePath (const std::string& name, const std::map<std::string, std::string>& environment)
{
    if (name.find ('/') != std::string::npos)
        return name;
    const auto path = environment.find ("PATH");
    const std::string searched = path != environment.end() ? path->second : "/usr/local/bin:/usr/bin:/bin";
    // start may equal the size, so that an empty last entry is still searched: "/bin:" tries /bin,
    // then the current folder.
    for (size_t start = 0; start <= searched.size();)
    {
        auto end = searched.find (':', start);
        if (end == std::string::npos)
            end = searched.size();
        const auto folder = end > start ? searched.substr (start, end - start) : std::string (".");
        const auto candidate = folder + "/" + name;
        if (::access (candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back (s.data());
    result.push_back (nullptr);
    return result;
}

// In the child: where one of its standard streams goes.
void redirect (int stream, Process::Output output, const char* file, int pipeEnd)
{
    int fd = -1;
    switch (output)
    {
        case Process::Output::inherit: return;
        case Process::Output::discard: fd = ::open ("/dev/null", O_WRONLY); break;
        case Process::Output::appendToFile: fd = ::open (file, O_WRONLY | O_CREAT | O_APPEND, 0644); break;
        // The copy made by dup2 does not inherit close-on-exec, so it stays open in the new
        // program while the original pipe ends close.
        case Process::Output::capture: ::dup2 (pipeEnd, stream); return;
    }
    if (fd >= 0)
    {
        ::dup2 (fd, stream);
        ::close (fd);
    }
}

// Never negative, because poll takes a negative time-out as waiting forever.
std::chrono::milliseconds leftUntil (Clock::time_point deadline)
{
    return std::max (std::chrono::milliseconds (0), std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()));
}
}

int Process::Result::exitCode() const
{
    return status && WIFEXITED (*status) ? WEXITSTATUS (*status) : -1;
}

Process::Result Process::run (const std::vector<std::string>& argv, std::chrono::milliseconds bound, Options options)
{
    const auto deadline = Clock::now() + bound;
    options.standardOutput = Output::capture;
    Result result;
    Process process;
    result.started = process.start (argv, options);
    if (! result.started)
        return result;
    // Reading and waiting share one deadline: with a bound of 5 s, output that ends after 3 s
    // leaves 2 s for the exit. If that passes too, status stays empty and process's destructor
    // kills the child.
    result.output = process.readOutput (bound);
    result.status = process.waitForExit (leftUntil (deadline));
    return result;
}

Process::Result Process::run (const std::vector<std::string>& argv, std::chrono::milliseconds bound)
{
    return run (argv, bound, Options());
}

Process::~Process()
{
    if (isRunning())
        killAndReap();
    closeOutputPipe();
}

bool Process::start (const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty() || isRunning())
        return false;
    closeOutputPipe();
    exitStatus.reset();

    const auto environment = environmentWith (options);
    std::vector<std::string> environmentEntries;
    for (const auto& [name, value] : environment)
        environmentEntries.push_back (name + "=" + value);
    auto arguments = argv;
    const auto path = executablePath (argv.front(), environment);
    const auto envp = pointersTo (environmentEntries);
    const auto args = pointersTo (arguments);

    int pipeEnds[2] = { -1, -1 };
    if (options.standardOutput == Output::capture || options.standardError == Output::capture)
    {
        // Both ends close on execve. A write end left open in some program would keep readOutput
        // from seeing the end of the output.
        if (::pipe (pipeEnds) != 0)
            return false;
        ::fcntl (pipeEnds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl (pipeEnds[1], F_SETFD, FD_CLOEXEC);
    }

    const auto parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
#ifdef __linux__
        if (options.parentDeathSignal != 0)
        {
            ::prctl (PR_SET_PDEATHSIG, options.parentDeathSignal);
            // A parent that ended between fork and prctl sends no signal, so the child compares
            // parent ids and leaves by itself.
            if (::getppid() != parent)
                ::_exit (1);
        }
#else
        (void) parent;
#endif
        redirect (STDOUT_FILENO, options.standardOutput, options.outputFile.c_str(), pipeEnds[1]);
        redirect (STDERR_FILENO, options.standardError, options.outputFile.c_str(), pipeEnds[1]);
        ::execve (path.c_str(), args.data(), envp.data());
        ::_exit (127);
    }

    // The parent's write end must go, or the pipe would never report its end.
    if (pipeEnds[1] >= 0)
        ::close (pipeEnds[1]);
    if (pid < 0)
    {
        if (pipeEnds[0] >= 0)
            ::close (pipeEnds[0]);
        pid = -1;
        return false;
    }
    // Stays -1 when nothing is captured, which makes readOutput return empty at once.
    outputPipe = pipeEnds[0];
    return true;
}

bool Process::start (const std::vector<std::string>& argv)
{
    return start (argv, Options());
}

bool Process::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs, and its pid once, when it is collected; the status
    // must be kept then.
    const auto result = ::waitpid (pid, &status, WNOHANG);
    if (result == pid)
    {
        exitStatus = status;
        pid = -1;
        return false;
    }
    return result == 0;
}

bool Process::signal (int signalNumber)
{
    // Checking first keeps kill from getting a pid of -1, which would address every process it may
    // signal.
    return isRunning() && ::kill (pid, signalNumber) == 0;
}

std::optional<int> Process::waitForExit (std::chrono::milliseconds bound)
{
    if (! waitUntil (bound, [this] { return ! isRunning(); }))
        return std::nullopt;
    return exitStatus;
}

std::string Process::readOutput (std::chrono::milliseconds bound)
{
    std::string output;
    const auto deadline = Clock::now() + bound;
    while (outputPipe >= 0)
    {
        pollfd readable { outputPipe, POLLIN, 0 };
        const auto ready = ::poll (&readable, 1, (int) leftUntil (deadline).count());
        if (ready < 0 && errno == EINTR)
            continue;
        // On a time-out the pipe stays open, so a later call can read on.
        if (ready <= 0)
            break;
        char buffer[4096];
        const auto got = ::read (outputPipe, buffer, sizeof (buffer));
        if (got > 0)
            output.append (buffer, (size_t) got);
        else if (got == 0 || errno != EINTR)
            closeOutputPipe();
    }
    return output;
}

// Needs a pid above 0. The blocking wait ends because SIGKILL cannot be caught or ignored.
void Process::killAndReap()
{
    ::kill (pid, SIGKILL);
    int status = 0;
    if (::waitpid (pid, &status, 0) == pid)
        exitStatus = status;
    pid = -1;
}

void Process::closeOutputPipe()
{
    if (outputPipe >= 0)
        ::close (outputPipe);
    outputPipe = -1;
}
