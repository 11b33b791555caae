#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <memory>

class OutOfProcessScanner;

/*  The catalogue of installed VST3 plug-ins: the format manager, the known-plug-in list saved as
    "plugins.xml" in the data folder, and its background scan.

    Owned by PluginHost, created and destroyed on the message thread; reports through onLog and onChanged,
    which its owner assigns once at construction.

    Threads:
    - message thread: construction, destruction, startScan, stopScan, scanFinished, and every call of
      onLog and onChanged.
    - "plugin-scan" (ScanThread): walks the VST3 folders; writes the list through JUCE's scanner,
      currentScanFile under scanLock, and clears scanning. With plug-ins in processes of their own
      (PluginSessions::pluginsInProcess() false) JUCE's scanner scans each file through scanWorkers
      (OutOfProcessScanner, owned by knownList), whose log lines are posted to the message thread.
    - any thread: isScanning, getCurrentScanFile, getKnownPlugins (the list's own lock), getFormats
      (the sessions create instances with it on the message thread).
    Locks: scanLock guards currentScanFile only and is held only to copy it.
*/
class PluginCatalogue
{
public:
    class ScanThread;

    /** Reads the saved catalogue. */
    PluginCatalogue();
    ~PluginCatalogue();

    void startScan (bool rescan);
    /** Stops a running scan between two files (waits up to 10 s); for shut-down. */
    void stopScan();
    bool isScanning() const;
    juce::String getCurrentScanFile() const;
    juce::Array<juce::PluginDescription> getKnownPlugins() const;
    juce::AudioPluginFormatManager& getFormats() { return formatManager; }

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onChanged;

    /** The catalogue file and the dead-man's-pedal file of the scanner, in the data folder. */
    static juce::File catalogueFile();
    static juce::File deadMansPedalFile();
    /** Fills list from a saved catalogue file, in the order it was saved; a missing, unreadable or
        damaged file leaves it as it is. Used at construction; any thread. */
    static void readCatalogue (juce::KnownPluginList& list, const juce::File& file);
    /** Whether JUCE's XML parser may be given the text: it steps past the end of its text when a
        hexadecimal character reference ("&#x") is not closed by ';' after one to eight hex digits, and can
        spin for minutes on a "<?" met inside an element. Text JUCE's own writer made always passes. Any
        thread. */
    static bool safeForXmlParser (const juce::String& text);

private:
    friend class ScanThread;

    void scanFinished();
    void changed();
    void log (const juce::String& line);
    /** Puts the files whose scan worker crashed back into the dead-man's-pedal file, where a scan that
        died leaves its file. Scan thread. */
    void keepCrashedFilesInPedal();

    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownList;
    OutOfProcessScanner* scanWorkers = nullptr;   // owned by knownList; null: files are scanned in this process
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);
    std::unique_ptr<ScanThread> scanThread;
    std::atomic<bool> scanning { false };
    juce::String currentScanFile;
    juce::CriticalSection scanLock;

    JUCE_DECLARE_NON_COPYABLE (PluginCatalogue)
};
