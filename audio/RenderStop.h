#pragma once
#include <juce_events/juce_events.h>
#include <atomic>

/*  Ends the host's offline passes early when the program shuts down, and tells the shut-down when none
    is running any more.

    An offline pass needs the message thread in one place: a hosted VST3's prepareToPlay takes the
    MessageManagerLock. The pass takes that lock itself first, through lockMessageThread, which gives up
    once a stop is requested or the message loop is ending (JUCE then refuses every post, and the
    plug-in's own wait would never end). After request() a pass never waits for the message thread, so
    the message thread can wait for the last pass to end (waitUntilIdle) without a deadlock.

    Threads: request and waitUntilIdle on the message thread at shut-down; everything else on the render
    thread that runs a pass. lock guards waitingLock and running (with the idle event).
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

    /** Locks the message thread the way JUCE's MessageManagerLock does, but gives up (false) once a stop
        is requested or the message loop has stopped taking messages. */
    bool lockMessageThread (juce::MessageManager::Lock& mmLock);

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
    const juce::MessageManager::Lock* waitingLock = nullptr;
    int running = 0;
    juce::WaitableEvent idle { true };
};
