/*
 * Changes how fatal signals are taken on POSIX systems, either keeping the installed handlers but
 * moving them to an alternate stack, or replacing them with one that lets the signal kill the
 * process. An alternate stack belongs to a single thread, so each thread has to register its own.
 */
#include "CrashSignals.h"

#if ! defined(_WIN32)
 #include <algorithm>
 #include <csignal>
 #include <cstdlib>
 #include <memory>
 #include <unistd.h>

namespace
{
constexpr int crashSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };

struct AlternateStack
{
    AlternateStack()
    {
        const size_t size = std::max<size_t> (64 * 1024, (size_t) SIGSTKSZ);
        memory.reset (new char[size]);
        stack_t description {};
        description.ss_sp = memory.get();
        description.ss_size = size;
        installed = ::sigaltstack (&description, nullptr) == 0;
    }

    ~AlternateStack()
    {
        if (! installed)
            return;
        // The stack is disabled before the members are destroyed, so the kernel never holds a
        // pointer to freed memory.
        stack_t description {};
        description.ss_flags = SS_DISABLE;
        ::sigaltstack (&description, nullptr);
    }

    std::unique_ptr<char[]> memory;
    bool installed = false;
};
}
#endif

void CrashSignals::runHandlersOnAlternateStack()
{
   #if ! defined(_WIN32)
    giveThisThreadAnAlternateStack();

    for (int sig : crashSignals)
    {
        struct sigaction current {};
        if (::sigaction (sig, nullptr, &current) != 0 || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
            continue;

        // current still holds the installed handler, mask and flags, so writing it back changes
        // only the stack used.
        current.sa_flags |= SA_ONSTACK;
        ::sigaction (sig, &current, nullptr);
    }
   #endif
}

void CrashSignals::giveThisThreadAnAlternateStack()
{
   #if ! defined(_WIN32)
    // Built on a thread's first call and destroyed when it exits; further calls register nothing
    // new.
    thread_local AlternateStack stack;
    (void) stack;
   #endif
}

void CrashSignals::dieBySignalOnFault()
{
   #if ! defined(_WIN32)
    for (int sig : crashSignals)
    {
        struct sigaction action {};
        // The caught signal stays blocked while this runs, so the raised one takes its default
        // action once the handler returns.
        action.sa_handler = [] (int caught)
        {
            ::signal (caught, SIG_DFL);
            ::raise (caught);
        };
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_ONSTACK;
        ::sigaction (sig, &action, nullptr);
    }
   #endif
}

void CrashSignals::boundReportTime (unsigned int seconds)
{
   #if ! defined(_WIN32)
    ::signal (SIGALRM, SIG_DFL);
    ::alarm (seconds);
   #else
    (void) seconds;
   #endif
}
