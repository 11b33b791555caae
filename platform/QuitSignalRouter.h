#pragma once
#include <functional>
#include <thread>

/*  Turns the system's quit requests into the application's normal quit path.

    On Linux a logout, `kill` or Ctrl-C arrives as SIGTERM, SIGINT or SIGHUP, which JUCE 7 does not turn
    into systemRequestedQuit: the process would just die and skip the shut-down order. The signal
    handler only writes one byte to a pipe; a small watcher thread reads it and calls onQuitRequested,
    which the owner uses to post the quit to the message thread. On Windows JUCE delivers these
    requests itself and install() does nothing.

    Threads: install() and the destructor on the message thread; onQuitRequested on the watcher thread.
    One router per process.
*/
class QuitSignalRouter
{
public:
    QuitSignalRouter() = default;
    ~QuitSignalRouter();

    void install (std::function<void()> onQuitRequested);

private:
    std::function<void()> onQuit;
    std::thread watcher;
};
