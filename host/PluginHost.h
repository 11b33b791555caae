#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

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
    - audio device thread: the live players' callbacks.
    - any thread: isScanning, getCurrentScanFile, getKnownPlugins (the catalogue's own lock), log,
      getSession, hasSession, sendNote (connection threads).
    Locks: scanLock guards currentScanFile only and is held only to copy it; sessionsLock guards sessions
    and closingNames and is held only for short look-ups and edits, never while waiting for a session's
    lock. A session's lock comes before its playerLock and before its live player's lock; the audio
    thread never takes a session lock, and the message thread never waits for one except at shut-down.

    Spread over files by concern: PluginHostCatalogue.cpp (object, catalogue, scan),
    PluginHostSessions.cpp (sessions), PluginHostEditors.cpp (editor windows and state), and
    audio/PluginHostLiveAudition.cpp (device, live players, notes).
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

    void log (const juce::String& line);

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onChanged;
    std::function<void (const juce::String&)> onEditorClosed;

    /** The catalogue file and the dead-man's-pedal file of the scanner, in the data folder. */
    static juce::File catalogueFile();
    static juce::File deadMansPedalFile();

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
    void releaseFinished (std::shared_ptr<Session>, const juce::String& name, const juce::String& sessionId);
    void attachPlayerDelayed (const juce::String& sessionId, int delayMs);
    void attachLivePlayer (const juce::String& sessionId);
    void closeAllSessions();

    // Live audition (audio/PluginHostLiveAudition.cpp); each is called with the session's lock held.
    void startLivePlayer (Session&);
    void stopLivePlayerOnDevice (Session&);
    void detachLivePlayer (Session&);

    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownList;
    juce::AudioDeviceManager deviceManager;
    std::map<juce::String, std::shared_ptr<Session>> sessions;
    juce::CriticalSection sessionsLock;
    juce::ThreadPool releasePool { 1 };
    std::set<juce::String> closingNames;
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);
    std::unique_ptr<ScanThread> scanThread;
    std::atomic<bool> scanning { false };
    juce::String currentScanFile;
    juce::CriticalSection scanLock;

    // Loads whose instance is still being created, per session id, and how many of those were unloaded
    // before they arrived (they are retired on arrival). Message thread only.
    std::map<juce::String, int> loadsInFlight, loadsCancelled;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};
