#pragma once
#include "Process.h"
#include <juce_core/juce_core.h>
#include <map>
#include <string>
#include <vector>

/*  The real bridge program, started as its own process for one test.

    It runs with HOME pointed at the test's folder and the test's environment otherwise (DISPLAY from the
    test script's X server, the JACK server name...); an extra variable given the value "\x01unset" is
    removed instead. The destructor ends it with SIGTERM, and SIGKILL if
    it does not stop in time. Test thread only.
*/
class BridgeProcess
{
public:
    explicit BridgeProcess (const juce::File& home, std::map<std::string, std::string> extraEnvironment = {},
                            std::vector<std::string> arguments = {});
    ~BridgeProcess();

    static juce::File executable();

    bool start();
    bool isRunning();

    /** Sends a signal and waits for the process to end; returns its wait status, or -1 on time-out. */
    int stop (int signal, int timeoutMs);
    int waitForExit (int timeoutMs);
    pid_t processId() const { return process.id(); }
    /** The bridge's child processes: its plug-in workers. */
    std::vector<pid_t> workers() const;

    juce::String log() const;
    /** Polls bridge.log until it contains the text (counting from the given character offset). */
    bool waitForLog (const juce::String& text, int timeoutMs, int fromOffset = 0) const;

    /** Starts the bridge and waits until it listens (or fails to); false if neither happened. */
    bool startAndWaitUntilServing (int timeoutMs = 20000);

private:
    juce::File home;
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    Process process;
};
