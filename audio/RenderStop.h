#pragma once
#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>

/*  Ends the host's offline passes early when the program shuts down, hands the steps of a pass that
    belong on the message thread over to it, and tells the shut-down when no render runs any more.

    A hosted VST3 is prepared on the message thread: JUCE's prepareToPlay takes the MessageManagerLock,
    and the VST3 rules want the setup calls there. A pass therefore prepares its instance through
    callOnMessageThread, which waits for the message thread but gives up once a stop is requested or the
    message loop has ended (JUCE then refuses every post, and a plug-in's own wait would never end). After
    request() a pass never waits for the message thread, so the message thread can wait for the last
    render to end (waitUntilIdle) without a deadlock.

    Threads: request and waitUntilIdle on the message thread at shut-down (request from any thread);
    everything else on the render thread. lock guards running (with the idle event).
*/
class RenderStop
{
public:
    /** From now on every pass ends early and new ones are refused. Wakes a settle wait and a wait for the
        message thread at once. */
    void request();
    bool isRequested() const { return requested; }

    /** Sleeps up to ms milliseconds; false when a stop is requested before or during the wait. */
    bool sleep (int ms);

    /** Runs call on the message thread and waits for it (at once when already there). False, with call
        not run, when a stop is requested before it started or the message loop has ended. */
    bool callOnMessageThread (const std::function<void()>& call);

    /** Counts a render as running for as long as it lives (on the render thread, around everything the
        render does with the host, its last session reference included). */
    struct Running
    {
        explicit Running (RenderStop& s) : stop (s) { stop.passStarted(); }
        ~Running() { stop.passEnded(); }
        RenderStop& stop;
    };

    /** True once no render is running, false after timeoutMs. Message thread, at shut-down. */
    bool waitUntilIdle (int timeoutMs);

private:
    void passStarted();
    void passEnded();

    std::atomic<bool> requested { false };
    juce::WaitableEvent wake { true };
    juce::CriticalSection lock;
    int running = 0;
    juce::WaitableEvent idle { true };
};
