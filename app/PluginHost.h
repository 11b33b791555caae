#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>

#include "audio/LivePlayback.h"
#include "audio/OfflineRenders.h"
#include "audio/RenderRequest.h"
#include "host/ParameterChangeFeed.h"
#include "host/PluginCatalogue.h"
#include "host/PluginSessions.h"

/*  The plug-in host as the server and the status window see it: one face over its parts, which it owns
    and wires together.
    - catalogue (host/PluginCatalogue): the installed plug-ins and their background scan;
    - sessions (host/PluginSessions): loaded instances, their loads, unloads, editor windows and state;
    - playback (audio/LivePlayback): the audio device and the live players;
    - renders (audio/OfflineRenders): the offline note and effect renders.
    The parts meet only through PluginInstance (host/PluginInstance.h) and what this face hands between
    them: the sessions reach live playback through LivePlayers (implemented here), the renders reach a
    session through a RenderTarget made here.

    Owned by BridgeApplication, created and destroyed on the message thread. Reports upward only through
    its callbacks, which the application assigns once before the server starts; it knows nothing of
    sockets or JSON.

    Threads (each part's header has the details):
    - message thread: construction, destruction, startScan, loadSession, unloadSession, showUI, hideUI,
      getState, getParameters, runForSession, and every call of onLog, onChanged, onEditorClosed,
      onSessionEnded and onParameterChanges (log posts there).
    - setParameter, setParameterText, the programs and presets: the message thread, or a loading thread
      for a session whose plug-in is in a worker (runForSession); they look the session up and hand it
      back themselves.
    - the server's render threads: render and renderFx, one at a time per session; renders of different
      sessions at the same time on up to concurrentRenders() threads.
    - any thread: isScanning, getCurrentScanFile, getKnownPlugins, hasSession, sendNote and sendMidi (connection
      threads), stopOfflinePasses, log.
    No lock of its own.

    Shut-down (the destructor, message thread) never waits for a render that may need the message thread:
    the renders' stop ends every offline pass first (a pass then never waits for the message thread),
    the scan is stopped, then the destructor waits, bounded, for the last render and release job, and
    leaves a thread that is still inside a plug-in after that running rather than killing it. The parts
    go in reverse order: renders, sessions (every instance with them), live playback (the device), and
    the catalogue.
*/
class PluginHost : private PluginSessions::LivePlayers
{
public:
    using LoadCallback = PluginSessions::LoadCallback;

    PluginHost();
    ~PluginHost() override;

    // Catalogue
    void startScan (bool rescan)                               { catalogue.startScan (rescan); }
    bool isScanning() const                                    { return catalogue.isScanning(); }
    juce::String getCurrentScanFile() const                    { return catalogue.getCurrentScanFile(); }
    juce::Array<juce::PluginDescription> getKnownPlugins() const { return catalogue.getKnownPlugins(); }

    // Sessions
    void loadSession (const juce::String& sessionId, const juce::String& pluginId,
                      const juce::String& stateBase64, LoadCallback onDone)
    {
        sessions.loadSession (sessionId, pluginId, stateBase64, std::move (onDone));
    }
    bool unloadSession (const juce::String& sessionId)         { return sessions.unloadSession (sessionId); }
    bool hasSession (const juce::String& sessionId) const      { return sessions.hasSession (sessionId); }

    // Editor windows and state
    bool showUI (const juce::String& sessionId)                { return sessions.showUI (sessionId); }
    bool hideUI (const juce::String& sessionId)                { return sessions.hideUI (sessionId); }
    /** The session's state in base64 and whether the session is there (see PluginSessions::getState). */
    void getState (const juce::String& sessionId, PluginSessions::StateCallback done) { sessions.getState (sessionId, std::move (done)); }
    /** See PluginSessions::runForSession: the parameter, program and preset calls of a session whose
        plug-in is in a worker are made on a loading thread through it. */
    void runForSession (const juce::String& sessionId, std::function<void()> call, std::function<void()> done)
    {
        sessions.runForSession (sessionId, std::move (call), std::move (done));
    }

    // Parameters (message thread). getParameters gathers the list in slices of at most sliceMs each,
    // one per pass of the message loop, and calls onDone once: ok false for an unknown session or one
    // that went or was replaced meanwhile. The sets flush the change into the plug-in's processor
    // unless an offline pass holds the session (its next block takes the change).
    using ParametersCallback = std::function<void (bool, std::vector<PluginInstance::ParameterInfo>)>;
    static constexpr double parameterSliceMs = 8.0;
    void getParameters (const juce::String& sessionId, ParametersCallback onDone);
    PluginInstance::ParameterValue setParameter (const juce::String& sessionId, juce::uint32 id, float value);
    PluginInstance::ParameterValue setParameterText (const juce::String& sessionId, juce::uint32 id, const juce::String& text);

    // Programs and presets; message thread. Each false or an error text ("No such session", or the
    // instance's own reason) when it did not happen.
    bool getPrograms (const juce::String& sessionId, PluginInstance::Programs& programs);
    juce::String setProgram (const juce::String& sessionId, int index);
    juce::String getPresetFile (const juce::String& sessionId, juce::MemoryBlock& file);
    juce::String setPresetFile (const juce::String& sessionId, const juce::MemoryBlock& file);

    // Live audition
    void sendNote (const juce::String& sessionId, bool isNoteOn, int pitch, int velocity);
    /** Plays a short MIDI event (a controller, pitch bend...) live; ignored for a session without a player. */
    void sendMidi (const juce::String& sessionId, const juce::MidiMessage& message);

    // Offline renders, on the server's render threads (see OfflineRenders).
    /** How many renders of different sessions may run at once: one per core while each plug-in has a
        process of its own, one with the plug-ins in this process. */
    static int concurrentRenders()
    {
        return PluginSessions::pluginsInProcess() ? 1 : juce::jmax (1, juce::SystemStats::getNumCpus());
    }
    juce::MemoryBlock render (const juce::String& sessionId, const RenderRequest& request, juce::String& error)
    {
        return renders.render (sessionId, request, error);
    }
    juce::MemoryBlock renderFx (const juce::String& sessionId, const void* data, size_t size, double tailSec,
                                const std::vector<AutomationLane>& automation, juce::String& error,
                                const std::function<void()>& decoded = {})
    {
        return renders.renderFx (sessionId, data, size, tailSec, automation, error, decoded);
    }
    /** Ends the running offline pass early and refuses new ones from now on. For shut-down; any thread. */
    void stopOfflinePasses()                                   { renders.stopOfflinePasses(); }

    void log (const juce::String& line);

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onChanged;
    std::function<void (const juce::String&)> onEditorClosed;
    /** A session ended on its own (its plug-in's process crashed or stopped responding). */
    std::function<void (const juce::String& sessionId, const juce::String& reason)> onSessionEnded;
    /** A session's batch of its plug-in's own parameter events, each value with its text (see
        ParameterChangeFeed). Message thread. */
    std::function<void (const ParameterChangeFeed::Batch&)> onParameterChanges;

private:
    // PluginSessions::LivePlayers
    bool hasPlayer (const PluginInstance& instance) override            { return playback.hasPlayer (instance); }
    void startPlayer (PluginInstance& instance) override                { playback.start (instance); }
    std::function<void()> preparePlayer (PluginInstance& instance) override
    {
        // Shared only so that the returned call can be copied; the message thread takes the player out.
        auto player = std::make_shared<std::unique_ptr<LivePlayer>> (playback.makePlayer (instance));
        return [this, player, &instance] { playback.add (std::move (*player), instance); };
    }
    void stopPlayerOnDevice (const PluginInstance& instance) override   { playback.stopOnDevice (instance); }
    void removePlayer (const PluginInstance& instance) override         { playback.remove (instance); }
    void detachPlayer (const PluginInstance& instance) override         { playback.detach (instance); }

    struct ParameterCollection;
    void collectParameters (std::shared_ptr<ParameterCollection>);
    /** Calls the session's instance, then, when call says it changed something, hands the change to the
        processor (see setAndFlush in the .cpp). False for an unknown session. */
    bool callAndFlush (const juce::String& sessionId, const std::function<bool (PluginInstance&)>& call);
    PluginInstance::ParameterValue setAndFlush (const juce::String& sessionId,
                                                const std::function<PluginInstance::ParameterValue (PluginInstance&)>& set);
    void deliverParameterChanges (ParameterChangeFeed::Batch&);

    /** The session under an id as a render borrows it; it is handed back when the target goes. */
    std::shared_ptr<RenderTarget> findRenderTarget (const juce::String& sessionId);

    ParameterChangeFeed parameterChanges;
    PluginCatalogue catalogue;
    LivePlayback playback;
    PluginSessions sessions { catalogue, *this };
    OfflineRenders renders { playback, [this] (const juce::String& sessionId) { return findRenderTarget (sessionId); } };

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};
