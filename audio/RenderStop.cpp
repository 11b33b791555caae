#include "RenderStop.h"

void RenderStop::request()
{
    requested = true;
    wake.signal();

    const juce::ScopedLock guard (lock);
    if (waitingLock != nullptr)
        waitingLock->abort();
}

bool RenderStop::sleep (int ms)
{
    if (ms > 0 && ! requested)
        wake.wait ((double) ms);
    return ! requested;
}

bool RenderStop::lockMessageThread (juce::MessageManager::Lock& mmLock)
{
    for (;;)
    {
        {
            const juce::ScopedLock guard (lock);
            if (requested)
                return false;
            waitingLock = &mmLock;
        }

        const bool locked = mmLock.tryEnter();

        {
            const juce::ScopedLock guard (lock);
            waitingLock = nullptr;
        }

        if (locked)
            return true;

        // Not locked: a stop, the end of the message loop (a post was refused), or JUCE's spurious abort.
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        if (requested || messageManager == nullptr || messageManager->hasStopMessageBeenSent())
            return false;
    }
}

void RenderStop::passStarted()
{
    const juce::ScopedLock guard (lock);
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
        if (running == 0)
            return true;
    }
    idle.wait ((double) timeoutMs);
    const juce::ScopedLock guard (lock);
    return running == 0;
}
