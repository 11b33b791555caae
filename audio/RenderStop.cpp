/*
 * Lets a shut-down cut render passes short and then wait for them. Sleeping and handing a step to
 * the message thread both give up once the stop flag is set, and nothing here clears it. A
 * separate count of running passes feeds the final wait, which stops nothing itself, so request
 * comes first.
 */
#include "RenderStop.h"

void RenderStop::request()
{
    // Set before the signal, so a woken sleeper already sees the stop.
    requested = true;
    wake.signal();
}

bool RenderStop::sleep (int ms)
{
    if (ms > 0 && ! requested)
        wake.wait ((double) ms);
    return ! requested;
}

bool RenderStop::callOnMessageThread (const std::function<void()>& call)
{
    if (requested)
        return false;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        call();
        return true;
    }

    // Shared with the posted call, which may outlive this wait (or be refused and deleted at once).
    struct Handover
    {
        std::function<void()> call;
        juce::CriticalSection lock;
        bool started = false, cancelled = false;
        juce::WaitableEvent done;
    };
    auto handover = std::make_shared<Handover>();
    handover->call = call;

    const bool posted = juce::MessageManager::callAsync ([handover]
    {
        {
            const juce::ScopedLock guard (handover->lock);
            // The lock lets only one of started and cancelled win, so a call reported as not run
            // cannot run later.
            if (handover->cancelled)
                return;
            handover->started = true;
        }
        handover->call();
        handover->done.signal();
    });
    if (! posted)
        return false;

    for (;;)
    {
        // A stop does not signal done, so it is polled for every 20 ms.
        if (handover->done.wait (20.0))
            return true;

        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        if (requested || messageManager == nullptr || messageManager->hasStopMessageBeenSent())
        {
            const juce::ScopedLock guard (handover->lock);
            if (! handover->started)
            {
                handover->cancelled = true;
                return false;
            }
            // Already running on the message thread: it ends there without this thread's help.
        }
    }
}

void RenderStop::passStarted()
{
    const juce::ScopedLock guard (lock);
    // Overlapping passes count 0, 1, 2, 1, 0; only the outer steps touch idle.
    if (running++ == 0)
        idle.reset();
}

void RenderStop::passEnded()
{
    const juce::ScopedLock guard (lock);
    if (--running == 0)
        idle.signal();
}

bool RenderStop::waitUntilIdle (int timeoutMs)
{
    {
        const juce::ScopedLock guard (lock);
        // idle starts unsignalled, so without this check a shut-down before any pass would wait
        // out the timeout.
        if (running == 0)
            return true;
    }
    idle.wait ((double) timeoutMs);
    const juce::ScopedLock guard (lock);
    return running == 0;
}
