#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>
#include <string>

/*  The catalogue scan with each plug-in file scanned in a process of its own (a scan worker,
    PluginScanWorker): JUCE's KnownPluginList calls findPluginTypesFor for every file its scanner does not
    skip, and this runs a worker for it and hands back the descriptions the worker found.

    A file whose worker dies before it answers (a crash, in-process, would have ended the bridge) is left
    out of this scan and kept for the dead-man's-pedal file: takeCrashedFiles hands it to the catalogue's
    scan thread, which records it there just as a scan that died would have, so the next scan blacklists
    it. A file whose worker gives no answer within timeLimitMs() is killed and skipped for this scan only.
    findPluginTypesFor always returns true: JUCE would blacklist a file at once on false, which is not
    what a crash did before. A stop request on the scanning thread (quit, or a new scan) ends the wait
    within about 50 ms, the file then counting as not scanned.

    Owned by the catalogue's KnownPluginList, made on the message thread. Threads: findPluginTypesFor and
    takeCrashedFiles on the scan thread only (crashedFiles is not shared with any other thread); log may
    be called from there, so the owner gives one that posts to the message thread.
*/
class OutOfProcessScanner : public juce::KnownPluginList::CustomScanner
{
public:
    using Log = std::function<void (const juce::String&)>;

    explicit OutOfProcessScanner (Log log);

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** The files whose worker crashed since the last call, in scan order. */
    juce::StringArray takeCrashedFiles();

    /** How long one file's worker may take: VB_SCAN_TIMEOUT_MS, 30000 by default. */
    static int timeLimitMs();

private:
    enum class Outcome { answered, crashed, timedOut, stopped, notStarted };

    /** Runs a worker for the file until it answers, dies, runs out of time or the thread is asked to stop;
        descriptionsXml gets the answer, cause how the worker ended when it crashed. */
    static Outcome runWorker (const juce::String& file, juce::String& descriptionsXml, std::string& cause);

    const Log log;
    juce::StringArray crashedFiles;
};
