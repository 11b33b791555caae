#include "PluginSessions.h"
#include "InProcessInstance.h"
#include "OutOfProcessInstance.h"
#include "PluginCalls.h"
#include "platform/DisplayProbe.h"
#include <cstdlib>
#include <optional>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

bool isFragileVendor (const juce::PluginDescription& description)
{
    return description.manufacturerName.contains ("Spectrasonics");
}

juce::int64 nowMs() { return (juce::int64) juce::Time::getMillisecondCounter(); }

/** Waits up to timeoutMs for the pool's jobs. A thread still inside a plug-in after that is left running
    (JUCE would kill it there if the pool were destroyed): the pool is let go, and the line logged. */
void finishPool (std::unique_ptr<juce::ThreadPool>& pool, int timeoutMs, const char* stillRunning)
{
    if (pool != nullptr && ! pool->removeAllJobs (false, timeoutMs))
    {
        juce::Logger::writeToLog (stillRunning);
        pool.release();
    }
}

juce::MemoryBlock fromBase64 (const juce::String& text)
{
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false);
        juce::Base64::convertFromBase64 (out, text);
    }
    return block;
}
}

bool PluginSessions::pluginsInProcess()
{
    // Each plug-in in a worker of its own unless VB_PLUGINS_IN_PROCESS is set to anything but "0".
    static const bool inProcess = std::getenv ("VB_PLUGINS_IN_PROCESS") != nullptr
                                  && juce::String (std::getenv ("VB_PLUGINS_IN_PROCESS")) != "0";
    return inProcess;
}

PluginSessions::PluginSessions (PluginCatalogue& c, LivePlayers& p) : catalogue (c), players (p) {}

PluginSessions::~PluginSessions()
{
    jassert (shuttingDown);   // the owner runs shutDown first
}

void PluginSessions::shutDown (bool rendersEnded)
{
    shuttingDown = true;

    finishPool (releasePool, rendersEnded ? 20000 : 0, "A session release is still running at exit; left running");
    // Loads still on their way end within the bound a quitting program gives a worker's answer; one that
    // does not touches nothing here, and its instance is dropped when it arrives.
    finishPool (workerLoads, 5000, "A plug-in load is still running at exit; left running");

    closeAllSessions();
    dropKeptSessions();
    parkedInstance.reset();
}

void PluginSessions::log (const juce::String& line)
{
    if (onLog)
        onLog (line);
}

std::shared_ptr<PluginSession> PluginSessions::getSession (const juce::String& sessionId) const
{
    const juce::ScopedLock guard (sessionsLock);
    const auto found = sessions.find (sessionId);
    return found != sessions.end() ? found->second : nullptr;
}

bool PluginSessions::hasSession (const juce::String& sessionId) const
{
    // No reference is taken, so none has to be handed back from another thread.
    const juce::ScopedLock guard (sessionsLock);
    return sessions.find (sessionId) != sessions.end();
}

void PluginSessions::letGo (std::shared_ptr<PluginSession> session)
{
    if (session == nullptr)
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        session.reset();
        return;
    }

    bool first = false;
    {
        const juce::ScopedLock guard (keptLock);
        first = keptSessions.empty();
        keptSessions.push_back (std::move (session));
    }

    // One posted call drops everything kept until it runs. Once the message loop has ended the post is
    // refused and the sessions stay here until shutDown drops them.
    if (first)
    {
        juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (aliveToken)]
        {
            if (! token.expired())
                dropKeptSessions();
        });
    }
}

void PluginSessions::instanceLeft (std::unique_ptr<PluginInstance> instance, bool fragile)
{
    instance->setParameterListener ({});
    players.removePlayer (*instance);
    parkInstance (std::move (instance), fragile);
}

void PluginSessions::parkInstance (std::unique_ptr<PluginInstance> instance, bool fragile)
{
    // A fragile engine must really be gone once its unload is reported; off the message thread and at
    // shut-down (after the message loop) no event batch is running, so the instance simply goes.
    if (instance == nullptr || fragile || ! juce::MessageManager::existsAndIsCurrentThread() || shuttingDown)
        return;
    // Only instances in this process share JUCE's run loop.
    if (dynamic_cast<InProcessInstance*> (instance.get()) == nullptr)
        return;

    // The one parked before goes now, while the new one keeps the run loop alive.
    std::swap (parkedInstance, instance);
}

void PluginSessions::dropKeptSessions()
{
    std::vector<std::shared_ptr<PluginSession>> dropped;
    {
        const juce::ScopedLock guard (keptLock);
        dropped.swap (keptSessions);
    }
    // Sessions whose last reference was kept are destroyed here, on the message thread.
}

void PluginSessions::loadSession (const juce::String& sessionId, const juce::String& pluginId,
                                  const juce::String& stateBase64, LoadCallback onDone)
{
    std::optional<juce::PluginDescription> entry;
    for (const auto& description : catalogue.getKnownPlugins())
    {
        if (description.createIdentifierString() == pluginId)
        {
            entry = description;
            break;
        }
    }

    if (! entry)
    {
        onDone (false, utf8 ("Plugin not found \xe2\x80\x94 try rescanning"), false, false);
        return;
    }

    // Loading into a used id replaces the old session.
    unloadStoredSession (sessionId);

    const bool fragile = isFragileVendor (*entry);
    if (fragile)
    {
        const juce::ScopedLock guard (sessionsLock);
        if (closingNames.count (entry->name) > 0)
        {
            onDone (false, entry->name + utf8 (" is still closing from another channel \xe2\x80\x94 trying again shortly"), false, false);
            return;
        }
        for (const auto& [id, session] : sessions)
        {
            if (session->fragile && session->name == entry->name)
            {
                onDone (false, entry->name + utf8 (" supports one channel at a time (for now) \xe2\x80\x94 it's already on another channel"), false, false);
                return;
            }
        }
    }

    auto load = std::make_shared<PendingLoad>();
    load->description = *entry;
    load->sessionId = sessionId;
    load->stateBase64 = stateBase64;
    load->onDone = std::move (onDone);
    load->fragile = fragile;
    load->number = ++loadsAsked;
    ++loadsInFlight[sessionId];

    if (pluginsInProcess())
        load->dpiScope = std::make_shared<juce::ScopedDPIAwarenessDisabler>();

    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (aliveToken), load]
    {
        if (token.expired())
            return;
        if (pluginsInProcess())
            createInstance (load);
        else
            startWorker (load);
    });
}

void PluginSessions::startWorker (std::shared_ptr<PendingLoad> load)
{
    // One worker load per id at a time: loads into one id then arrive, and are answered, in the order they
    // were asked for, and the last one holds the id. Loads into different ids go side by side.
    auto& queue = workerLoadQueues[load->sessionId];
    queue.push_back (load);
    if (queue.size() == 1)
        runWorkerLoad (load);
}

void PluginSessions::runWorkerLoad (std::shared_ptr<PendingLoad> load)
{
    loadingThreads().addJob ([this, token = std::weak_ptr<int> (aliveToken), load]
    {
        juce::String error;
        PluginInstance::Failure failure;
        // Shared only so that the posted call can be copied; the message thread takes it out.
        auto instance = std::make_shared<std::unique_ptr<PluginInstance>> (OutOfProcessInstance::load (load->description, error, failure));
        const bool restoring = *instance != nullptr && load->stateBase64.isNotEmpty();
        if (restoring)
            (*instance)->setState (fromBase64 (load->stateBase64));

        juce::MessageManager::callAsync ([this, token, load, instance, error, failure, restoring]
        {
            // At shut-down nobody waits for the answer; the instance goes with this call.
            if (token.expired() || shuttingDown)
                return;
            if (failure.happened())
                reportFailure (load->description.name, load->sessionId, failure);
            instanceArrived (std::move (*instance), error, *load, restoring);

            auto queue = workerLoadQueues.find (load->sessionId);
            jassert (queue != workerLoadQueues.end() && queue->second.front() == load);
            queue->second.pop_front();
            if (queue->second.empty())
                workerLoadQueues.erase (queue);
            else
                runWorkerLoad (queue->second.front());
        });
    });
}

juce::ThreadPool& PluginSessions::loadingThreads()
{
    if (workerLoads == nullptr)
        workerLoads = std::make_unique<juce::ThreadPool> (juce::jmax (2, juce::SystemStats::getNumCpus()));
    return *workerLoads;
}

void PluginSessions::reportFailure (const juce::String& name, const juce::String& sessionId, const PluginInstance::Failure& failure)
{
    log (name + " (session " + sessionId + ") " + failure.reason + " (" + failure.cause + "); its session has ended");

    // Posted, so that the request that was waiting (a load, a state, an editor) is answered first.
    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (aliveToken), sessionId, reason = failure.reason]
    {
        if (! token.expired() && onSessionEnded)
            onSessionEnded (sessionId, reason);
    });
}

bool PluginSessions::endIfFailed (const juce::String& sessionId, const std::shared_ptr<PluginSession>& session)
{
    if (session == nullptr || session->instance == nullptr)
        return false;
    const auto failure = session->instance->failure();
    if (! failure.happened())
        return false;

    // Ended once: by the first caller that notices, while the session is still the one under its id.
    if (getSession (sessionId) == session)
    {
        unloadStoredSession (sessionId);
        reportFailure (session->name, sessionId, failure);
    }
    return true;
}

void PluginSessions::createInstance (std::shared_ptr<PendingLoad> load)
{
    std::unique_lock<std::recursive_mutex> modules (PluginCalls::moduleLock(), std::try_to_lock);
    if (! modules.owns_lock())
    {
        // The scanner is inside a plug-in file: try again shortly rather than block the message thread.
        juce::Timer::callAfterDelay (20, [this, token = std::weak_ptr<int> (aliveToken), load]
        {
            if (! token.expired())
                createInstance (load);
        });
        return;
    }

    juce::String error;
    auto made = PluginCalls::createInstance (catalogue.getFormats(), load->description, error);
    modules.unlock();

    std::unique_ptr<PluginInstance> instance;
    if (made != nullptr)
        instance = std::make_unique<InProcessInstance> (std::move (made));
    instanceArrived (std::move (instance), error, *load, false);
}

void PluginSessions::instanceArrived (std::unique_ptr<PluginInstance> instance, const juce::String& error,
                                      const PendingLoad& load, bool stateRestored)
{
    const auto& sessionId = load.sessionId;
    const auto& onDone = load.onDone;
    const bool fragile = load.fragile;

    bool cancelled = false;
    if (auto found = cancelledBefore.find (sessionId); found != cancelledBefore.end())
        cancelled = load.number < found->second;
    if (--loadsInFlight[sessionId] <= 0)
    {
        loadsInFlight.erase (sessionId);
        cancelledBefore.erase (sessionId);
    }

    if (instance == nullptr)
    {
        onDone (false, error, false, false);
        return;
    }

    if (cancelled)
    {
        // Its id was unloaded while the instance was being made: nobody owns it any more.
        parkInstance (std::move (instance), fragile);
        onDone (false, "Unloaded before the plug-in finished loading", false, false);
        return;
    }

    if (load.stateBase64.isNotEmpty())
    {
        if (! stateRestored)
            instance->setState (fromBase64 (load.stateBase64));

        if (const auto failure = instance->failure(); failure.happened())
        {
            reportFailure (instance->getName(), sessionId, failure);
            onDone (false, instance->getName() + " " + failure.reason + " while restoring its state", false, false);
            return;
        }
    }

    auto session = std::make_shared<PluginSession>();
    session->owner = this;
    session->name = instance->getName();
    session->loadTimeMs = nowMs();
    session->fragile = fragile;
    const bool hasEditor = instance->hasEditor();
    instance->setParameterListener ([this, sessionId] (const PluginInstance::ParameterEvent& event)
    {
        if (onParameterEvent)
            onParameterEvent (sessionId, event);
    });
    session->instance = std::move (instance);
    session->instance->onFailure ([this, token = std::weak_ptr<int> (aliveToken), sessionId,
                                   weak = std::weak_ptr<PluginSession> (session)]
    {
        if (! token.expired())
            endIfFailed (sessionId, weak.lock());
    });

    std::shared_ptr<PluginSession> replaced;
    {
        const juce::ScopedLock guard (sessionsLock);
        auto& slot = sessions[sessionId];
        replaced = std::move (slot);
        slot = session;
        if (replaced != nullptr && replaced->fragile)
            closingNames.insert (replaced->name);
    }

    // Two loads under one id were in flight: the older session leaves through the normal unload steps,
    // so it is never destroyed while its player is still on the device.
    if (replaced != nullptr)
        retireSession (sessionId, std::move (replaced));

    if (std::getenv ("BRIDGE_NO_PLAYER") == nullptr)
        attachPlayerDelayed (sessionId, settleTimeMs (fragile));

    if (fragile)
        log (session->name + " uses the fragile-engine protocol (long settle; silent while its window is open)");

    log ("Loaded " + session->name + " (session " + sessionId + ")");
    onDone (true, session->name, hasEditor, fragile);
}

bool PluginSessions::unloadSession (const juce::String& sessionId)
{
    // Loads of this id still being created will be retired when they arrive.
    if (loadsInFlight.count (sessionId) > 0)
        cancelledBefore[sessionId] = loadsAsked + 1;

    return unloadStoredSession (sessionId);
}

bool PluginSessions::unloadStoredSession (const juce::String& sessionId)
{
    std::shared_ptr<PluginSession> session;
    {
        const juce::ScopedLock guard (sessionsLock);
        const auto found = sessions.find (sessionId);
        if (found == sessions.end())
            return false;
        session = found->second;
        sessions.erase (found);
        if (session->fragile)
            closingNames.insert (session->name);
    }

    retireSession (sessionId, std::move (session));
    return true;
}

void PluginSessions::retireSession (const juce::String& sessionId, std::shared_ptr<PluginSession> session)
{
    session->unloading = true;
    session->instance->setParameterListener ({});
    session->instance->closeEditor();
    players.stopPlayerOnDevice (*session->instance);

    const auto name = session->name;
    log ("Unloading " + name + " (session " + sessionId + utf8 (")\xe2\x80\xa6"));

    releasePool->addJob ([this, session, name, sessionId]() mutable
    {
        {
            const juce::ScopedLock passFinished (session->lock);
            players.removePlayer (*session->instance);
        }

        // The posted call holds no session: were it refused (the message loop has ended) and deleted on
        // this thread, a last reference in it would destroy the instance here and hang the exit.
        const bool fragile = session->fragile;
        letGo (std::move (session));
        juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (aliveToken), fragile, name, sessionId]
        {
            if (! token.expired())
                releaseFinished (fragile, name, sessionId);
        });
    });
}

void PluginSessions::releaseFinished (bool fragile, const juce::String& name, const juce::String& sessionId)
{
    dropKeptSessions(); // normally with the last reference: the instance goes here, on the message thread

    if (fragile)
    {
        const juce::ScopedLock guard (sessionsLock);
        closingNames.erase (name);
    }

    log ("Unloaded " + name + " (session " + sessionId + ")");
}

void PluginSessions::attachPlayerDelayed (const juce::String& sessionId, int delayMs)
{
    juce::Timer::callAfterDelay (delayMs, [this, token = std::weak_ptr<int> (aliveToken), sessionId]
    {
        if (! token.expired())
            attachLivePlayer (sessionId);
    });
}

void PluginSessions::attachLivePlayer (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr || players.hasPlayer (*session->instance))
        return;

    const auto elapsed = (int) (juce::uint32) ((juce::uint32) nowMs() - (juce::uint32) session->loadTimeMs);
    const auto settle = settleTimeMs (session->fragile);
    if (elapsed < settle)
    {
        attachPlayerDelayed (sessionId, settle - elapsed);
        return;
    }

    const juce::ScopedTryLock offlinePass (session->lock);
    if (! offlinePass.isLocked())
    {
        attachPlayerDelayed (sessionId, 1000);
        return;
    }

    if (session->instance->takesCallsFromAnyThread())
        return preparePlayerElsewhere (sessionId, std::move (session));
    players.startPlayer (*session->instance);
}

void PluginSessions::preparePlayerElsewhere (const juce::String& sessionId, std::shared_ptr<PluginSession> session)
{
    if (! playersPreparing.insert (sessionId).second)
        return;

    auto* instance = session->instance.get();
    auto start = std::make_shared<std::function<void()>>();
    runForSession (sessionId, [this, session, instance, start]
    {
        // An offline pass that has begun meanwhile ends first.
        const juce::ScopedLock guard (session->lock);
        if (! session->unloading && ! instance->failure().happened())
            *start = players.preparePlayer (*instance);
    },
    [this, sessionId, instance, start]
    {
        playersPreparing.erase (sessionId);
        const auto current = getSession (sessionId);
        if (current != nullptr && current->instance.get() != instance)
            return attachLivePlayer (sessionId);   // a later load holds the id now: a player of its own
        if (! *start || current == nullptr || current->unloading || instance->failure().happened()
            || players.hasPlayer (*instance))
            return;   // the prepared player goes unplayed

        const juce::ScopedTryLock offlinePass (current->lock);
        if (! offlinePass.isLocked())
            return attachPlayerDelayed (sessionId, 1000);   // prepared again once the pass is over
        (*start)();
    });
}

void PluginSessions::closeAllSessions()
{
    std::map<juce::String, std::shared_ptr<PluginSession>> closing;
    {
        const juce::ScopedLock guard (sessionsLock);
        closing.swap (sessions);
    }

    for (auto& [id, session] : closing)
    {
        // Offline passes have ended by now (the destructor waited for them). One stuck inside a plug-in
        // still holds the lock: its session is left alone rather than waited for.
        const juce::ScopedTryLock guard (session->lock);
        if (! guard.isLocked())
        {
            juce::Logger::writeToLog ("Session " + id + " is still in use by an offline pass at exit; left open");
            new std::shared_ptr<PluginSession> (session); // deliberately never destroyed
            continue;
        }
        players.detachPlayer (*session->instance);
    }
}

//==============================================================================
bool PluginSessions::showUI (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr || ! DisplayProbe::isDisplayAvailable())
        return false;

    const bool madeWindow = session->instance->showEditor ([this, token = std::weak_ptr<int> (aliveToken), sessionId]
    {
        if (token.expired())
            return;
        if (onEditorClosed)
            onEditorClosed (sessionId);
        attachPlayerDelayed (sessionId, 2000);
    });
    if (endIfFailed (sessionId, session))
        return false;
    if (madeWindow)
        attachPlayerDelayed (sessionId, 1500);
    return true;
}

bool PluginSessions::hideUI (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr || ! session->instance->hideEditor())
    {
        endIfFailed (sessionId, session);
        return false;
    }

    attachPlayerDelayed (sessionId, 2000);
    return true;
}

void PluginSessions::getState (const juce::String& sessionId, StateCallback done)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr)
        return done ({}, hasSession (sessionId));

    // Whether the session is there is asked after the state: one whose plug-in fails giving it has ended.
    auto state = std::make_shared<juce::MemoryBlock>();
    runForSession (sessionId, [session, state] { *state = session->instance->getState(); },
                   [this, sessionId, session, state, done]
                   {
                       const auto failed = endIfFailed (sessionId, session);
                       done (failed ? juce::String() : juce::Base64::toBase64 (state->getData(), state->getSize()),
                             hasSession (sessionId));
                   });
}

void PluginSessions::runForSession (const juce::String& sessionId, std::function<void()> call, std::function<void()> done)
{
    const auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr || ! session->instance->takesCallsFromAnyThread())
    {
        call();
        return done();
    }

    loadingThreads().addJob ([this, token = std::weak_ptr<int> (aliveToken), call = std::move (call), done = std::move (done)] () mutable
    {
        call();
        // Both go back to the message thread, so that the session references they hold are let go there.
        juce::MessageManager::callAsync ([this, token, call = std::move (call), done = std::move (done)]
        {
            if (! token.expired() && ! shuttingDown)
                done();
        });
    });
}
