// Live benchmark: what the sessions playing cost the audio thread, each plug-in in a worker of its own
// against all of them in the bridge's process, timed block by block.
//
// Starts a JACK server of its own (dummy driver, 48 kHz, 256-frame periods, realtime scheduling as a
// user's server has it where the system allows; VB_LIVE_BENCH_REALTIME=0 runs it without). For 0, 1, 4
// and 16 sessions and each placement, a fresh bridge loads that many sessions of one plug-in (ZamTube by
// default, a tube model: about 0.4 ms of a 5.3 ms block each, so 16 of them are more than one core can do
// in a block and less than two; VB_LIVE_BENCH_PLUGIN names another, ZamVerb is four times heavier) and, once
// their live players are attached, the bridge's own time for each device block (from the start of its
// first audio callback to the end of its last, which it writes to VB_LIVE_TIMING_FILE) is collected for
// VB_LIVE_BENCH_SECONDS (default 8) and the server's xruns are counted (VB_LIVE_BENCH_COUNTS="0 16"
// measures other session counts; the time added per session needs 0 first). It prints the median and p99 of
// those blocks in microseconds of each 5,333-microsecond block, the share of blocks that took half a
// block or more (out of process: a worker was late and its block is silence), the time each session
// adds (median and p99 over the bridge with none, divided by the count), the out / in ratio, whether
// the bridge ended any session (a worker treated as hung), the scheduling of the bridge's audio thread
// and how many workers process at a realtime priority, and the machine's load average.
// On 2 cores, 16 sessions of a CPU-heavy plug-in should cost less out of process (the workers run on both
// cores at once) than in process (one audio thread does them all).
//
// Run (the real program must not be running; needs no test stack):
//   scripts/isolated.sh build/bench/live_bench
#include "BridgeProcess.h"
#include "Process.h"
#include "TempHome.h"
#include "WaitUntil.h"
#include "WireHelpers.h"
#include "WsTestClient.h"
#include <juce_events/juce_events.h>
#include <jack/jack.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <iomanip>
#include <iostream>
#include <map>
#include <sched.h>
#include <sstream>
#include <vector>

namespace
{
constexpr int periodFrames = 256;
constexpr double sampleRate = 48000.0;
constexpr double blockMicros = periodFrames * 1.0e6 / sampleRate;
const char* const serverName = "vb-live-bench";

/** A client of the benchmark's server that only counts its xruns. */
class XrunProbe
{
public:
    bool open()
    {
        jack_status_t status {};
        client = jack_client_open ("vb-live-probe", (jack_options_t) (JackServerName | JackNoStartServer), &status, serverName);
        if (client == nullptr)
            return false;
        jack_set_xrun_callback (client, [] (void* self) { ++static_cast<XrunProbe*> (self)->xruns; return 0; }, this);
        return jack_activate (client) == 0;
    }
    ~XrunProbe()
    {
        if (client != nullptr)
            jack_client_close (client);
    }
    std::atomic<int> xruns { 0 };

private:
    jack_client_t* client = nullptr;
};

double percentile (std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort (values.begin(), values.end());
    return values[(size_t) std::min ((double) values.size() - 1, p * (double) (values.size() - 1) + 0.5)];
}

/** The bridge's timing file: its whole lines, each a block's time in microseconds ("# lost N" lines
    count blocks the bridge could not keep). */
struct TimingLines
{
    std::vector<double> micros;
    long lost = 0;

    static TimingLines read (const juce::File& file)
    {
        TimingLines lines;
        auto text = file.loadFileAsString();
        text = text.upToLastOccurrenceOf ("\n", false, false);   // a line still being written is left out
        for (const auto& line : juce::StringArray::fromLines (text))
        {
            if (line.startsWith ("# lost "))
                lines.lost += line.fromFirstOccurrenceOf ("# lost ", false, false).getLargeIntValue();
            else if (line.isNotEmpty())
                lines.micros.push_back (line.getDoubleValue());
        }
        return lines;
    }
};

/** The highest scheduling among a process's threads: "FIFO 10", "RR 5" or "normal". */
juce::String schedulingOf (pid_t pid)
{
    int bestPolicy = SCHED_OTHER, bestPriority = 0;
    for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task").findChildFiles (juce::File::findDirectories, false))
    {
        // Fields count from the last ')': the name may hold spaces. rt_priority is field 40, policy 41.
        auto fields = juce::StringArray::fromTokens (task.getChildFile ("stat").loadFileAsString()
                                                         .fromLastOccurrenceOf (")", false, false), " ", "");
        fields.removeEmptyStrings();
        if (fields.size() < 39)
            continue;
        const auto priority = fields[37].getIntValue(), policy = fields[38].getIntValue();
        if ((policy == SCHED_FIFO || policy == SCHED_RR) && priority > bestPriority)
            bestPolicy = policy, bestPriority = priority;
    }
    if (bestPolicy == SCHED_OTHER)
        return "normal";
    return juce::String (bestPolicy == SCHED_FIFO ? "FIFO " : "RR ") + juce::String (bestPriority);
}

double loadAverage()
{
    return juce::File ("/proc/loadavg").loadFileAsString().getDoubleValue();
}

struct Figures
{
    double median = -1, p99 = -1, overHalf = 0, loadBefore = 0, loadAfter = 0;
    size_t blocks = 0;
    long lost = 0;
    int xruns = 0, workersRealtime = 0, workers = 0;
    bool sessionEnded = false;
    juce::StringArray endings;   // the log's lines for sessions ended
    juce::String audioThread = "?";
};

Figures measure (int sessions, bool inProcess, const juce::String& pluginName, int seconds)
{
    Figures figures;
    TempHome home;
    const auto timingFile = home.path().getChildFile ("live-times.txt");
    std::map<std::string, std::string> environment { { "VB_PLUGINS_IN_PROCESS", inProcess ? "1" : "0" },
                                                     { "JACK_DEFAULT_SERVER", serverName },
                                                     { "VB_LIVE_TIMING_FILE", timingFile.getFullPathName().toStdString() } };
    BridgeProcess bridge (home.path(), environment);
    if (! bridge.startAndWaitUntilServing() || ! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 300000))
        return std::cout << "the bridge did not start or finish its scan\n", figures;

    WsTestClient client;
    if (! client.connect (41890))
        return std::cout << "no connection to the bridge\n", figures;
    const auto pluginId = WireHelpers::pluginIdIn (client, pluginName);
    if (pluginId.isEmpty())
        return std::cout << pluginName << " is not in the catalogue\n", figures;
    for (int i = 0; i < sessions; ++i)
    {
        client.sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", "s" + juce::String (i) }, { "pluginId", pluginId } }));
        const auto reply = juce::String (client.readType ("loaded", 60000).data);
        if (! (bool) juce::JSON::parse (reply)["ok"])
            return std::cout << "load " << i + 1 << " of " << sessions << " failed: " << (reply.isEmpty() ? "no reply in 60 s" : reply) << "\n", figures;
    }
    juce::Thread::sleep (5500);   // the live players are attached 4 s after each load

    XrunProbe probe;
    if (! probe.open())
        return std::cout << "no client of the benchmark's JACK server\n", figures;
    juce::Thread::sleep (500);
    figures.loadBefore = loadAverage();
    const auto before = TimingLines::read (timingFile);
    juce::Thread::sleep (seconds * 1000 + 300);   // the bridge appends its blocks four times a second
    const auto after = TimingLines::read (timingFile);
    figures.loadAfter = loadAverage();

    const std::vector<double> window (after.micros.begin() + (long) std::min (before.micros.size(), after.micros.size()),
                                      after.micros.end());
    figures.blocks = window.size();
    figures.median = percentile (window, 0.5);
    figures.p99 = percentile (window, 0.99);
    figures.overHalf = window.empty() ? 0.0
                     : (double) std::count_if (window.begin(), window.end(), [] (double us) { return us >= blockMicros / 2; })
                           / (double) window.size();
    figures.lost = after.lost - before.lost;
    figures.xruns = probe.xruns.load();
    const auto log = bridge.log();
    figures.sessionEnded = log.contains ("its session has ended");
    for (const auto& line : juce::StringArray::fromLines (log))
        if (line.contains ("its session has ended"))
            figures.endings.add (line.fromFirstOccurrenceOf ("(session ", true, false));
    figures.audioThread = schedulingOf (bridge.processId());
    for (const auto worker : bridge.workers())
    {
        ++figures.workers;
        if (schedulingOf (worker) != "normal")
            ++figures.workersRealtime;
    }
    return figures;
}

std::string fixed (double value, int decimals = 0)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision (decimals) << value;
    return text.str();
}
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juceLibrary;
    const auto pluginName = juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_PLUGIN", "ZamTube");
    const auto seconds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_SECONDS", "8").getIntValue());
    const auto realtime = juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_REALTIME", "1") != "0";

    Process jackd;
    Process::Options quiet;
    quiet.standardOutput = Process::Output::discard;
    quiet.standardError = Process::Output::discard;
    quiet.parentDeathSignal = SIGTERM;
    std::vector<std::string> jackArguments { "jackd", "-n", serverName, realtime ? "--realtime" : "--no-realtime",
                                             "-d", "dummy", "-r", "48000", "-p", std::to_string (periodFrames) };
    if (! jackd.start (jackArguments, quiet))
        return std::cout << "jackd did not start\n", 1;
    {
        XrunProbe up;
        if (! waitUntil (std::chrono::seconds (10), [&] { return up.open(); }, std::chrono::milliseconds (200)))
            return std::cout << "the benchmark's JACK server does not answer\n", 1;
    }

    std::cout << pluginName << " sessions playing live, 48 kHz, " << periodFrames << "-frame blocks (" << fixed (blockMicros)
              << " us each), " << juce::SystemStats::getNumCpus() << " CPUs, JACK " << (realtime ? "realtime" : "not realtime")
              << "; the bridge's time for each block over " << seconds << " s\n"
              << "  sessions placement  blocks  median us  p99 us  >=half  added/session med  p99  xruns  ended  audio thread  RT workers  load avg\n";
    Figures baseline[2];
    for (const auto& count : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_COUNTS", "0 1 4 16"), false))
    {
        const int sessions = count.getIntValue();
        Figures figures[2];
        for (int inProcess = 0; inProcess < 2; ++inProcess)
        {
            figures[inProcess] = measure (sessions, inProcess == 1, pluginName, seconds);
            if (sessions == 0)
                baseline[inProcess] = figures[inProcess];
            const auto& f = figures[inProcess];
            const auto& b = baseline[inProcess];
            std::cout << "  " << std::setw (8) << sessions << (inProcess ? " in       " : " out      ")
                      << std::setw (8) << f.blocks << std::setw (11) << fixed (f.median) << std::setw (8) << fixed (f.p99)
                      << std::setw (7) << fixed (100.0 * f.overHalf, 1) << "%";
            if (sessions > 0)
                std::cout << std::setw (19) << fixed ((f.median - b.median) / sessions) << std::setw (5) << fixed ((f.p99 - b.p99) / sessions);
            else
                std::cout << std::setw (19) << "-" << std::setw (5) << "-";
            std::cout << std::setw (7) << f.xruns << std::setw (7) << (f.sessionEnded ? "YES" : "no")
                      << std::setw (14) << f.audioThread.toStdString()
                      << std::setw (12) << (inProcess ? std::string ("-") : std::to_string (f.workersRealtime) + "/" + std::to_string (f.workers))
                      << std::setw (6) << fixed (f.loadBefore, 1) << "-" << fixed (f.loadAfter, 1)
                      << (f.lost > 0 ? "  (" + std::to_string (f.lost) + " blocks not kept)" : std::string()) << "\n";
            if (! f.endings.isEmpty())
                std::cout << "      " << f.endings.size() << " ended, the first: " << f.endings[0] << "\n";
        }
        if (sessions > 0 && figures[1].median > 0)
            std::cout << "  " << sessions << " sessions, out / in process: median " << fixed (figures[0].median / figures[1].median, 2)
                      << ", p99 " << fixed (figures[0].p99 / juce::jmax (1.0e-9, figures[1].p99), 2) << "\n";
    }
    jackd.signal (SIGTERM);
    jackd.waitForExit (std::chrono::seconds (5));
    return 0;
}
