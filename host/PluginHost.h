#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

/*  The plug-in host and audio engine: the catalogue of installed VST3 plug-ins and its background scan,
    the audio device, and the sessions (loaded plug-in instances).

    Owned by BridgeApplication, created and destroyed on the message thread. Reports upward only through
    its callbacks, which the application assigns once before the server starts; it knows nothing of
    sockets or JSON.

    Threads:
    - message thread: construction, destruction, startScan, scanFinished, unloadSession, and every call of
      onLog, onChanged and onEditorClosed (log posts there from other threads).
    - "plugin-scan" (ScanThread): walks the VST3 folders; writes the catalogue through JUCE's scanner,
      currentScanFile under scanLock, and clears scanning.
    - any thread: isScanning, getCurrentScanFile, getKnownPlugins (the catalogue's own lock), log,
      hasSession.
    Locks: scanLock guards currentScanFile only and is held only to copy it; sessionsLock guards sessions
    and closingNames and is held only for short look-ups and edits.

    Spread over files by concern: PluginHostCatalogue.cpp (object, catalogue, scan), PluginHostSessions.cpp.
*/
class PluginHost
{
public:
    class ScanThread;
    struct Session;

    PluginHost();
    ~PluginHost();

    void startScan (bool rescan);
    bool isScanning() const;
    juce::String getCurrentScanFile() const;
    juce::Array<juce::PluginDescription> getKnownPlugins() const;

    bool unloadSession (const juce::String& sessionId);
    std::shared_ptr<Session> getSession (const juce::String& sessionId) const;
    bool hasSession (const juce::String& sessionId) const;

    void log (const juce::String& line);

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onChanged;
    std::function<void (const juce::String&)> onEditorClosed;

    /** The catalogue file and the dead-man's-pedal file of the scanner, in the data folder. */
    static juce::File catalogueFile();
    static juce::File deadMansPedalFile();

private:
    friend class ScanThread;

    void openAudioDevice();
    void scanFinished();
    void closeAllSessions();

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

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};
