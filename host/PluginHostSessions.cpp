// Sessions: the table of loaded plug-in instances and their retirement.
#include "PluginHost.h"
#include "PluginHostSession.h"

// The returned reference keeps the session alive even if it is unloaded meanwhile; null for an
// unknown id.
std::shared_ptr<PluginHost::Session> PluginHost::getSession (const juce::String& sessionId) const
{
    const juce::ScopedLock guard (sessionsLock);
    const auto found = sessions.find (sessionId);
    return found != sessions.end() ? found->second : nullptr;
}

bool PluginHost::hasSession (const juce::String& sessionId) const
{
    return getSession (sessionId) != nullptr;
}

bool PluginHost::unloadSession (const juce::String& sessionId)
{
    std::shared_ptr<Session> session;
    {
        const juce::ScopedLock guard (sessionsLock);
        const auto found = sessions.find (sessionId);
        if (found == sessions.end())
            return false;
        // Taken before the erase, so that the session outlives its table entry and the lock.
        session = found->second;
        sessions.erase (found);
    }

    session->unloading = true;
    log ("Unloading " + session->name + " (session " + sessionId + juce::String::fromUTF8 (")\xe2\x80\xa6"));
    return true;
}

void PluginHost::closeAllSessions()
{
    std::map<juce::String, std::shared_ptr<Session>> closing;
    {
        const juce::ScopedLock guard (sessionsLock);
        // Emptied in one step, so that sessionsLock is free during the waits below.
        closing.swap (sessions);
    }

    for (auto& entry : closing)
    {
        // Let go at once: taking it is what waits out a running pass. The table's references drop
        // with closing, after the last wait.
        const juce::ScopedLock waitForOfflinePass (entry.second->lock);
    }
}
