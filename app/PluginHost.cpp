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
    sessions.onParameterEvent = [this] (const juce::String& sessionId, const PluginInstance::ParameterEvent& event)
    {
        parameterChanges.add (sessionId, event);
    };
    parameterChanges.onBatch = [this] (ParameterChangeFeed::Batch& batch) { deliverParameterChanges (batch); };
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

struct PluginHost::ParameterCollection
{
    juce::String sessionId;
    const PluginInstance* instance = nullptr;
    int total = -1;
    std::vector<PluginInstance::ParameterInfo> parameters;
    ParametersCallback onDone;
    int slices = 0;
    double longestSliceMs = 0.0;
};

void PluginHost::getParameters (const juce::String& sessionId, ParametersCallback onDone)
{
    auto collection = std::make_shared<ParameterCollection>();
    collection->sessionId = sessionId;
    collection->onDone = std::move (onDone);
    collectParameters (std::move (collection));
}

void PluginHost::collectParameters (std::shared_ptr<ParameterCollection> collection)
{
    auto session = sessions.getSession (collection->sessionId);
    auto* instance = session != nullptr ? session->instance.get() : nullptr;
    if (instance == nullptr || (collection->instance != nullptr && collection->instance != instance))
    {
        sessions.letGo (std::move (session));
        collection->onDone (false, {});
        return;
    }
    if (collection->total < 0)
    {
        collection->instance = instance;
        collection->total = instance->getParameterCount();
        collection->parameters.reserve ((size_t) collection->total);
    }

    // A plug-in's text calls differ a lot in cost, so the slice is measured, not counted.
    constexpr int perCall = 8;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    bool complete = false;
    while (! complete && juce::Time::getMillisecondCounterHiRes() - started < parameterSliceMs)
    {
        auto part = instance->getParameters ((int) collection->parameters.size(), perCall);
        for (auto& info : part)
            collection->parameters.push_back (std::move (info));
        complete = part.empty() || (int) collection->parameters.size() >= collection->total;
    }
    const bool failed = complete && instance->failure().happened();
    sessions.letGo (std::move (session));
    ++collection->slices;
    collection->longestSliceMs = juce::jmax (collection->longestSliceMs, juce::Time::getMillisecondCounterHiRes() - started);

    if (failed)
    {
        // Its process crashed or stopped responding meanwhile: the session is ending, as if unloaded.
        collection->onDone (false, {});
        return;
    }
    if (complete)
    {
        // In the log file only: how long the list held the message thread at a time.
        juce::Logger::writeToLog ("getParams: " + juce::String ((int) collection->parameters.size()) + " parameters of "
                                  + collection->sessionId + " in " + juce::String (collection->slices) + " slices, the longest "
                                  + juce::String (collection->longestSliceMs, 1) + " ms");
        collection->onDone (true, std::move (collection->parameters));
        return;
    }
    juce::MessageManager::callAsync ([this, collection] { collectParameters (collection); });
}

PluginInstance::ParameterValue PluginHost::setParameter (const juce::String& sessionId, juce::uint32 id, float value)
{
    return setAndFlush (sessionId, [id, value] (PluginInstance& instance) { return instance.setParameter (id, value); });
}

PluginInstance::ParameterValue PluginHost::setParameterText (const juce::String& sessionId, juce::uint32 id,
                                                             const juce::String& text)
{
    return setAndFlush (sessionId, [id, &text] (PluginInstance& instance) { return instance.setParameterText (id, text); });
}

PluginInstance::ParameterValue PluginHost::setAndFlush (const juce::String& sessionId,
                                                        const std::function<PluginInstance::ParameterValue (PluginInstance&)>& set)
{
    auto session = sessions.getSession (sessionId);
    if (session == nullptr || session->instance == nullptr)
    {
        sessions.letGo (std::move (session));
        PluginInstance::ParameterValue unknown;
        unknown.error = "No such session";
        return unknown;
    }

    auto result = set (*session->instance);
    // The processor sees a change only in its next block. An offline pass holding the session gives it
    // one soon; otherwise a block of no samples now, between two of the live player's if it has one, so
    // a render or a state read that comes next finds the change in the plug-in.
    if (result.ok && session->lock.tryEnter())
    {
        if (! playback.flushParameters (*session->instance))
            session->instance->flushParameters();
        session->lock.exit();
    }
    sessions.letGo (std::move (session));
    return result;
}

void PluginHost::deliverParameterChanges (ParameterChangeFeed::Batch& batch)
{
    auto session = sessions.getSession (batch.sessionId);
    if (session != nullptr && session->instance != nullptr && onParameterChanges)
    {
        for (auto& change : batch.changes)
            if (change.kind == PluginInstance::ParameterEvent::Kind::value)
                change.text = session->instance->getParameterText (change.id, change.value);
        onParameterChanges (batch);
    }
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
