#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/FdChannel.h"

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

    While one file is scanned the worker for the next one is already started (spare), so that its
    start-up overlaps the scan; scanFinished ends the spare that no file needed.

    Owned by the catalogue's KnownPluginList, made and destroyed on the message thread (the scan thread
    has stopped by then). Threads: findPluginTypesFor, scanFinished and takeCrashedFiles on the scan
    thread only (crashedFiles and spare are not shared with any other thread); log may be called from
    there, so the owner gives one that posts to the message thread.
*/
class OutOfProcessScanner : public juce::KnownPluginList::CustomScanner
{
public:
    using Log = std::function<void (const juce::String&)>;

    explicit OutOfProcessScanner (Log log);
    ~OutOfProcessScanner() override;

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;
    void scanFinished() override;

    /** The files whose worker crashed since the last call, in scan order. */
    juce::StringArray takeCrashedFiles();

    /** How long one file's worker may take: VB_SCAN_TIMEOUT_MS, 30000 by default. */
    static int timeLimitMs();

private:
    enum class Outcome { answered, crashed, timedOut, stopped, notStarted };

    /** A started worker waiting for its file; pid -1 when none could be started. */
    struct Worker
    {
        pid_t pid = -1;
        std::unique_ptr<FdChannel> channel;
    };

    static Worker startWorker();
    /** The spare if it is still there to take the file, else a new worker. */
    Worker takeWorker();
    void endSpare();

    /** Gives the worker the file and waits until it answers, dies, runs out of time or the thread is
        asked to stop; descriptionsXml gets the answer, cause how the worker ended when it crashed. The
        worker is reaped in every case. */
    static Outcome scanIn (Worker& worker, const juce::String& file, juce::String& descriptionsXml, std::string& cause);

    const Log log;
    juce::StringArray crashedFiles;
    Worker spare;
};
