#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

/*  Lets a second launch of the program hand over to the running instance.

    JUCE's instance lock keeps a second process from starting a second bridge, but on Linux JUCE 7 has
    no way to tell the running instance about it. The running instance listens on a local endpoint
    named after the application and the user (on Linux an abstract-namespace Unix socket, which needs
    no HOME and leaves no stale file after a crash) and accepts hand-overs only from the same user.
    On Windows JUCE's own broadcast does this job, so listen() and notifyRunningInstance() do nothing.

    Threads: the owner (the application, on the message thread) calls listen() and the destructor;
    onHandover runs on the listener's own thread and must post to wherever it wants to act.
    notifyRunningInstance() is static and called by the second process before it exits.
*/
class InstanceHandover
{
public:
    explicit InstanceHandover (std::string applicationName);
    ~InstanceHandover();

    /** Starts listening; returns false when the endpoint could not be opened (another listener holds it). */
    bool listen (std::function<void()> onHandover);

    /** Asks the running instance to show itself; returns true when one took the request. */
    static bool notifyRunningInstance (const std::string& applicationName);

private:
    static std::string endpointName (const std::string& applicationName);
    void run();

    std::string name;
    std::function<void()> onHandover;
    int listenFd = -1;
    int wakeFds[2] = { -1, -1 };
    std::thread thread;
};
