#include "PluginHost.h"
#include "host/OutOfProcessInstance.h"
#include "platform/LogDelivery.h"

PluginHost::PluginHost()
{
    catalogue.onLog = [this] (const juce::String& line) { log (line); };
    catalogue.onChanged = [this]
    {
        if (onChanged)
            onChanged();
    };
    sessions.onLog = [this] (const juce::String& line) { log (line); };
    sessions.onEditorClosed = [this] (const juce::String& sessionId)
    {
        if (onEditorClosed)
            onEditorClosed (sessionId);
    };
    sessions.onSessionEnded = [this] (const juce::String& sessionId, const juce::String& reason)
    {
        if (onSessionEnded)
            onSessionEnded (sessionId, reason);
    };
}

PluginHost::~PluginHost()
{
    // First make sure no offline pass waits for the message thread any more, and no call waits long for a
    // plug-in's process: the waits below are then bounded by one block of plug-in processing, not by this
    // thread.
    OutOfProcessInstance::stopWaiting();
    stopOfflinePasses();

    catalogue.stopScan();

    const bool rendersEnded = renders.waitUntilIdle (20000);
    sessions.shutDown (rendersEnded);
}

void PluginHost::log (const juce::String& line)
{
    LogDelivery::deliver (onLog, line);
}

void PluginHost::sendNote (const juce::String& sessionId, bool isNoteOn, int pitch, int velocity)
{
    auto session = sessions.getSession (sessionId);
    if (session == nullptr)
        return;

    if (session->instance != nullptr)
        playback.sendNote (*session->instance, isNoteOn, pitch, velocity);
    sessions.letGo (std::move (session));
}

std::shared_ptr<RenderTarget> PluginHost::findRenderTarget (const juce::String& sessionId)
{
    auto session = sessions.getSession (sessionId);
    if (session == nullptr || session->instance == nullptr)
    {
        sessions.letGo (std::move (session));
        return nullptr;
    }

    auto* target = new RenderTarget { *session->instance, session->lock, session->unloading, session->loadTimeMs,
                                      PluginSessions::settleTimeMs (session->fragile) };
    return std::shared_ptr<RenderTarget> (target, [this, session] (RenderTarget* done) mutable
    {
        delete done;
        sessions.letGo (std::move (session));
    });
}
