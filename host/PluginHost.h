#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "audio/RenderRequest.h"
#include "audio/RenderStop.h"

/*  The plug-in host and audio engine: the catalogue of installed VST3 plug-ins and its background scan,
    the audio device, and the sessions (loaded plug-in instances) with their live players and editor
    windows.

    Owned by BridgeApplication, created and destroyed on the message thread. Reports upward only through
    its callbacks, which the application assigns once before the server starts; it knows nothing of
    sockets or JSON.

    Threads:
    - message thread: construction, destruction, startScan, scanFinished, loadSession and the instance's
      arrival, unloadSession, releaseFinished, the attach check and step, showUI, hideUI, getStateBase64,
      closeAllSessions, and every call of onLog, onChanged and onEditorClosed (log posts there).
    - "plugin-scan" (ScanThread): walks the VST3 folders; writes the catalogue through JUCE's scanner,
      currentScanFile under scanLock, and clears scanning.
    - releasePool's thread: the blocking half of unloads (waits for an offline pass, deletes the player).
    - the server's render worker: render and renderFx, one at a time.
    - audio device thread: the live players' callbacks.
    - any thread: isScanning, getCurrentScanFile, getKnownPlugins (the catalogue's own lock), log,
      getSession, hasSession, sendNote (connection threads).
    Locks: scanLock guards currentScanFile only and is held only to copy it; sessionsLock guards sessions
    and closingNames and is held only for short look-ups and edits, never while waiting for a session's
    lock. A session's lock comes before its playerLock and before its live player's lock; the audio
    thread never takes a session lock, and the message thread never waits for one except at shut-down.

    A session is destroyed on the message thread only: a VST3 instance's destructor waits for the message
    thread, which would hang a thread that dropped the last reference once the message loop has ended.
    Threads other than the message thread hand their session references back through letGo, which keeps
    them until the message thread drops them (a posted call, or this host's destructor).

    Shut-down (the destructor, message thread) never waits for a render that may need the message thread:
    renderStop ends every offline pass first (a pass then never waits for the message thread), then the
    destructor waits, bounded, for the last render and release job, and leaves a thread that is still
    inside a plug-in after that running rather than killing it.

    Spread over files by concern: PluginHostCatalogue.cpp (object, catalogue, scan),
    PluginHostSessions.cpp (sessions), PluginHostEditors.cpp (editor windows and state), and
    audio/PluginHostLiveAudition.cpp (device, live players, notes), audio/PluginHostRender.cpp (note
    renders) and audio/PluginHostRenderFx.cpp (effect renders).
*/
class PluginHost
{
public:
    class ScanThread;
    class IdlePlayHead;
    class LivePlayer;
    struct Session;

    /** ok, the session's name or the reason it failed, hasEditor, renderOnly. Called exactly once. */
    using LoadCallback = std::function<void (bool, const juce::String&, bool, bool)>;

    PluginHost();
    ~PluginHost();

    // Catalogue
    void startScan (bool rescan);
    bool isScanning() const;
    juce::String getCurrentScanFile() const;
    juce::Array<juce::PluginDescription> getKnownPlugins() const;

    // Sessions
    void loadSession (const juce::String& sessionId, const juce::String& pluginId,
                      const juce::String& stateBase64, LoadCallback onDone);
    bool unloadSession (const juce::String& sessionId);
    std::shared_ptr<Session> getSession (const juce::String& sessionId) const;
    bool hasSession (const juce::String& sessionId) const;

    // Editor windows and state
    bool showUI (const juce::String& sessionId);
    bool hideUI (const juce::String& sessionId);
    juce::String getStateBase64 (const juce::String& sessionId);

    // Live audition
    void sendNote (const juce::String& sessionId, bool isNoteOn, int pitch, int velocity);

    // Offline renders, on the server's render worker. Each returns a complete WAV file, or an empty block
    // with the reason in error (passed in empty).
    juce::MemoryBlock render (const juce::String& sessionId, const RenderRequest& request, juce::String& error);
    // renderFx reads data only while decoding it and then calls decoded (when set), so the caller can
    // free the upload before the pass.
    juce::MemoryBlock renderFx (const juce::String& sessionId, const void* data, size_t size, double tailSec,
                                juce::String& error, const std::function<void()>& decoded = {});
    /** Ends the running offline pass early and refuses new ones from now on. For shut-down; any thread. */
    void stopOfflinePasses();

    /** Highest sample rate either render accepts. */
    static constexpr double maxRenderSampleRate = 384000.0;

    void log (const juce::String& line);

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onChanged;
    std::function<void (const juce::String&)> onEditorClosed;

    /** The catalogue file and the dead-man's-pedal file of the scanner, in the data folder. */
    static juce::File catalogueFile();
    static juce::File deadMansPedalFile();
    /** Fills list from a saved catalogue file, in the order it was saved; a missing, unreadable or
        damaged file leaves it as it is. Used at construction; any thread. */
    static void readCatalogue (juce::KnownPluginList& list, const juce::File& file);

    /** Settle time before a session's instance is used live or offline. */
    static int settleTimeMs (bool fragile) { return fragile ? 9000 : 4000; }

private:
    friend class ScanThread;

    void openAudioDevice();
    void scanFinished();

    void createInstance (const juce::PluginDescription&, const juce::String& sessionId, const juce::String& stateBase64,
                         LoadCallback onDone, bool fragile, std::shared_ptr<void> dpiScope);
    void instanceArrived (std::unique_ptr<juce::AudioPluginInstance>, const juce::String& error,
                          const juce::String& sessionId, const juce::String& stateBase64,
                          const LoadCallback& onDone, bool fragile);
    bool unloadStoredSession (const juce::String& sessionId);
    void retireSession (const juce::String& sessionId, std::shared_ptr<Session>);
    void releaseFinished (bool fragile, const juce::String& name, const juce::String& sessionId);
    void attachPlayerDelayed (const juce::String& sessionId, int delayMs);
    void attachLivePlayer (const juce::String& sessionId);
    void closeAllSessions();
    void letGo (std::shared_ptr<Session>);
    void dropKeptSessions();

    /** What both renders share around their own steps: the session look-up ("No such session"), the
        running count, "Not enough memory for this render", and handing the session reference back. */
    juce::MemoryBlock offlineRender (const juce::String& sessionId, juce::String& error,
                                     const std::function<juce::MemoryBlock (Session&, juce::String&)>& body);

    // Live audition (audio/PluginHostLiveAudition.cpp); each is called with the session's lock held.
    void startLivePlayer (Session&);
    void stopLivePlayerOnDevice (Session&);
    void detachLivePlayer (Session&);

    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownList;
    juce::AudioDeviceManager deviceManager;
    std::map<juce::String, std::shared_ptr<Session>> sessions;
    juce::CriticalSection sessionsLock;
    std::unique_ptr<juce::ThreadPool> releasePool = std::make_unique<juce::ThreadPool> (1);
    std::set<juce::String> closingNames;
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);
    std::unique_ptr<ScanThread> scanThread;
    std::atomic<bool> scanning { false };
    juce::String currentScanFile;
    juce::CriticalSection scanLock;

    // Loads whose instance is still being created, per session id, and how many of those were unloaded
    // before they arrived (they are retired on arrival). Message thread only.
    std::map<juce::String, int> loadsInFlight, loadsCancelled;

    RenderStop renderStop;
    // Session references handed back by other threads, dropped on the message thread (keptLock: leaf).
    std::vector<std::shared_ptr<Session>> keptSessions;

    // JUCE 7's VST3 host keeps one run loop for all instances and editors and destroys it with the last of
    // them, even in the middle of an event batch in which a plug-in's own file-descriptor callback is still
    // due (that callback then runs on the destroyed run loop and crashes). So the last instance let go
    // while the message loop runs is kept here until another one takes its place or the host goes.
    // Message thread only.
    void parkInstance (std::unique_ptr<juce::AudioPluginInstance>, bool fragile);
    std::unique_ptr<juce::AudioPluginInstance> parkedInstance;
    bool shuttingDown = false;
    juce::CriticalSection keptLock;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};
