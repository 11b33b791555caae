#include "OutOfProcessScanner.h"
#include "PluginCatalogue.h"
#include "PluginScanWorker.h"
#include "WorkerMessage.h"
#include "platform/FdChannel.h"
#include "platform/WorkerProcess.h"
#include <chrono>
#include <unistd.h>

namespace
{
constexpr int pollMs = 50;           // how often a wait looks at the thread's stop request
constexpr int exitAfterCloseMs = 2000;   // a worker that closed its channel but lingers is killed
}

OutOfProcessScanner::OutOfProcessScanner (Log l) : log (std::move (l)) {}

OutOfProcessScanner::~OutOfProcessScanner()
{
    endSpare();
}

void OutOfProcessScanner::scanFinished()
{
    endSpare();
}

void OutOfProcessScanner::endSpare()
{
    if (spare.pid > 0)
        WorkerProcess::killAndReap (spare.pid);
    spare = {};
}

OutOfProcessScanner::Worker OutOfProcessScanner::startWorker()
{
    Worker worker;
    int ours = -1, theirs = -1;
    if (! FdChannel::makePair (ours, theirs))
        return worker;

    worker.channel = std::make_unique<FdChannel> (ours);
    worker.pid = WorkerProcess::start ({ PluginScanWorker::modeArgument, std::to_string (::getpid()) }, theirs);
    ::close (theirs);
    return worker;
}

OutOfProcessScanner::Worker OutOfProcessScanner::takeWorker()
{
    // A spare that is gone already (killed from outside) would look like a crash of this file.
    int status = 0;
    if (spare.pid > 0 && ! WorkerProcess::waitForExit (spare.pid, 0, status))
        return std::move (spare);
    spare = {};
    return startWorker();
}

int OutOfProcessScanner::timeLimitMs()
{
    static const int ms = WorkerProcess::limitMs ("VB_SCAN_TIMEOUT_MS", 30000);
    return ms;
}

juce::StringArray OutOfProcessScanner::takeCrashedFiles()
{
    auto taken = crashedFiles;
    crashedFiles.clear();
    return taken;
}

bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& file)
{
    // The worker knows one format, the only one the catalogue has.
    jassert (format.getName() == juce::VST3PluginFormat::getFormatName());
    juce::ignoreUnused (format);

    auto worker = takeWorker();
    spare = startWorker();   // for the next file, starting while this one is scanned

    juce::String descriptionsXml;
    std::string cause;
    switch (worker.pid > 0 ? scanIn (worker, file, descriptionsXml, cause) : Outcome::notStarted)
    {
        case Outcome::answered:
            if (const auto xml = PluginCatalogue::safeForXmlParser (descriptionsXml) ? juce::parseXML (descriptionsXml) : nullptr)
            {
                for (auto* element : xml->getChildIterator())
                {
                    juce::PluginDescription description;
                    if (description.loadFromXml (*element))
                        result.add (new juce::PluginDescription (description));
                }
            }
            break;
        case Outcome::crashed:
            crashedFiles.add (file);
            log ("Scan of " + file + " crashed (" + juce::String (cause)
                 + "): left out, and blacklisted from the next scan on");
            break;
        case Outcome::timedOut:
            log ("Scan of " + file + " gave no answer within " + juce::String (timeLimitMs() / 1000.0, 1)
                 + " s: skipped this time");
            break;
        case Outcome::notStarted:
            log ("Scan of " + file + " skipped: could not start a scan process");
            break;
        case Outcome::stopped:
            break;
    }
    return true;
}

OutOfProcessScanner::Outcome OutOfProcessScanner::scanIn (Worker& worker, const juce::String& file,
                                                          juce::String& descriptionsXml, std::string& cause)
{
    auto& channel = *worker.channel;
    const auto pid = worker.pid;

    juce::MemoryBlock request;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeString (file);
    }
    const auto bytes = WorkerMessage::encode (WorkerMessage::Kind::scan, request);
    channel.send (bytes.data(), bytes.size());   // a worker that is already gone shows as a closed channel

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeLimitMs());
    std::vector<uint8_t> frame;
    for (;;)
    {
        int fd = -1;
        const auto received = channel.receive (frame, fd, pollMs);
        if (fd >= 0)
            ::close (fd);

        WorkerMessage answer;
        if (received == FdChannel::Received::frame && WorkerMessage::decode (frame, answer)
            && answer.kind == WorkerMessage::Kind::reply)
        {
            juce::MemoryInputStream in (answer.payload, false);
            descriptionsXml = in.readString();
            WorkerProcess::killAndReap (pid);   // on its way out anyway: this saves polling for its exit
            return Outcome::answered;
        }

        if (received != FdChannel::Received::timedOut)
        {
            // Gone without an answer (or an answer that is not one): however it ended, in the bridge's
            // own process this file would have ended the bridge.
            int status = 0;
            if (! WorkerProcess::waitForExit (pid, exitAfterCloseMs, status))
                status = WorkerProcess::killAndReap (pid);
            cause = WorkerProcess::describe (status);
            return Outcome::crashed;
        }

        const bool stop = juce::Thread::currentThreadShouldExit();
        if (stop || std::chrono::steady_clock::now() >= deadline)
        {
            WorkerProcess::killAndReap (pid);
            return stop ? Outcome::stopped : Outcome::timedOut;
        }
    }
}
