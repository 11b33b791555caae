/*
 * Starts further copies of the running executable, reaps them, and lets a copy tie its life to its
 * parent. A pid from start() must later go to waitForExit or killAndReap, or the ended child
 * remains a zombie; describe turns the resulting wait status into text. No state is kept between
 * calls.
 */
#include "WorkerProcess.h"
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

pid_t WorkerProcess::start (const std::vector<std::string>& arguments, int channelFd)
{
    char self[4096];
    // readlink writes no terminator, so one byte is held back for the zero added below.
    const auto length = ::readlink ("/proc/self/exe", self, sizeof (self) - 1);
    if (length <= 0)
        return -1;
    self[length] = 0;

    std::vector<char*> argv;
    argv.push_back (self);
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);

    // dup2 clears close-on-exec on the copy; a descriptor already at 3 keeps its flag, so it goes through
    // a spare number first.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    int spare = -1;
    if (channelFd == channelDescriptor)
    {
        // Asking for 10 or higher guarantees a number other than 3, so the dup2 below makes a real
        // copy.
        spare = ::fcntl (channelFd, F_DUPFD_CLOEXEC, 10);
        channelFd = spare;
    }
    posix_spawn_file_actions_adddup2 (&actions, channelFd, channelDescriptor);

    // The child starts with default signal handling and nothing blocked, whatever this process set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none, all;
    sigemptyset (&none);
    // Ignored signals stay ignored across exec, as SIGPIPE would after WebSocketServer::listen(),
    // so the full set is reset.
    sigfillset (&all);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &all);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    if (::posix_spawn (&pid, self, &actions, &attributes, argv.data(), environ) != 0)
        pid = -1;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    if (spare >= 0)
        ::close (spare);
    return pid;
}

bool WorkerProcess::waitForExit (pid_t pid, int timeoutMs, int& status)
{
    // Counts sleeps, not clock time: a timeoutMs of 12 polls at 0, 5, 10 and 15, then gives up; 0
    // polls once.
    for (int waited = 0;; waited += 5)
    {
        const auto reaped = ::waitpid (pid, &status, WNOHANG);
        if (reaped == pid)
            return true;
        if (reaped < 0 && errno != EINTR)
        {
            status = 0;   // not ours to reap (already reaped elsewhere)
            return true;
        }
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

int WorkerProcess::killAndReap (pid_t pid)
{
    ::kill (pid, SIGKILL);
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

void WorkerProcess::dieWithParent (pid_t expectedParent)
{
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    // Checked after prctl, because a parent that died before that call triggers no signal; the
    // child then already has another parent.
    if (::getppid() != expectedParent)
        ::_exit (0);
}

int WorkerProcess::limitMs (const char* variable, int fallbackMs)
{
    const auto* text = std::getenv (variable);
    // atoi gives 0 for text without a leading number, so "250" yields 250, while "abc" and "-5"
    // yield fallbackMs.
    const auto value = text != nullptr ? std::atoi (text) : 0;
    return value > 0 ? value : fallbackMs;
}

std::string WorkerProcess::describe (int status)
{
    if (WIFSIGNALED (status))
    {
        const int signal = WTERMSIG (status);
        // Null for a signal number it does not know; the text then shows the number alone.
        const char* name = sigabbrev_np (signal);
        return "signal " + std::to_string (signal) + (name != nullptr ? std::string (" (SIG") + name + ")" : std::string());
    }
    if (WIFEXITED (status))
        return "exit code " + std::to_string (WEXITSTATUS (status));
    return "status " + std::to_string (status);
}
