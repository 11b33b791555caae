/*
 * Carries a signal from its handler to an ordinary thread through a pipe. install opens the pipe,
 * starts the reader and only then sets the handlers; the destructor undoes this in reverse order.
 * A 'q' byte asks to quit, an 'x' byte ends the reader.
 */
#include "QuitSignalRouter.h"

#if defined(__linux__)
 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <unistd.h>

namespace
{
int signalPipe[2] = { -1, -1 };
constexpr int quitSignals[] = { SIGTERM, SIGINT, SIGHUP };

// A handler may call only async-signal-safe functions such as write; errno is restored so the
// interrupted code does not see it change.
extern "C" void writeQuitByte (int)
{
    const int savedErrno = errno;
    const char byte = 'q';
    [[maybe_unused]] auto written = ::write (signalPipe[1], &byte, 1);
    errno = savedErrno;
}
}
#endif

void QuitSignalRouter::install (std::function<void()> onQuitRequested)
{
   #if defined(__linux__)
    if (watcher.joinable() || ::pipe2 (signalPipe, O_CLOEXEC) != 0)
        return;

    onQuit = std::move (onQuitRequested);
    watcher = std::thread ([this]
    {
        for (;;)
        {
            char byte = 0;
            const auto got = ::read (signalPipe[0], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || byte == 'x')
                return;
            if (onQuit)
                onQuit();
        }
    });

    struct sigaction action {};
    action.sa_handler = writeQuitByte;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : quitSignals)
        ::sigaction (sig, &action, nullptr);
   #else
    (void) onQuitRequested;
   #endif
}

QuitSignalRouter::~QuitSignalRouter()
{
   #if defined(__linux__)
    if (! watcher.joinable())
        return;

    // The default actions come back first, so later signals no longer write to a pipe about to be
    // closed.
    for (int sig : quitSignals)
        ::signal (sig, SIG_DFL);

    const char stop = 'x';
    [[maybe_unused]] auto written = ::write (signalPipe[1], &stop, 1);
    watcher.join();
    ::close (signalPipe[0]);
    ::close (signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
   #endif
}
