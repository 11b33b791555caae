// Live benchmark: what the sessions playing cost the audio thread, each plug-in in a worker of its own
// against all of them in the bridge's process.
//
// Starts a JACK server of its own (dummy driver, 48 kHz, 256-frame periods). For 0, 1, 4 and 16 sessions and
// each placement, a fresh bridge loads that many sessions of one plug-in (ZamVerb by default, a convolution
// reverb: real work in every block; VB_LIVE_BENCH_PLUGIN names another) and, once their live players are
// attached, the server's DSP load (jack_cpu_load: the share of each period the process graph took, and the
// bridge is the graph's only client) is read every 50 ms for VB_LIVE_BENCH_SECONDS (default 8) and the
// server's xruns are counted. It prints the median and p99 of those readings as microseconds of each
// 5,333-microsecond block, the time each session adds (over the bridge with none, divided by the count),
// the out / in ratio, and whether the bridge ended any session (a worker treated as hung).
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
#include <csignal>
#include <atomic>
#include <iostream>
#include <map>
#include <vector>

namespace
{
constexpr int periodFrames = 256;
constexpr double sampleRate = 48000.0;
constexpr double blockMicros = periodFrames * 1.0e6 / sampleRate;
const char* const serverName = "vb-live-bench";

/** A client of the benchmark's server that only reads its load and counts its xruns. */
class LoadProbe
{
public:
    bool open()
    {
        jack_status_t status {};
        client = jack_client_open ("vb-live-probe", (jack_options_t) (JackServerName | JackNoStartServer), &status, serverName);
        if (client == nullptr)
            return false;
        jack_set_xrun_callback (client, [] (void* self) { ++static_cast<LoadProbe*> (self)->xruns; return 0; }, this);
        return jack_activate (client) == 0;
    }
    ~LoadProbe()
    {
        if (client != nullptr)
            jack_client_close (client);
    }
    float load() const { return jack_cpu_load (client); }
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

struct Figures { double median = -1, p99 = -1; int xruns = 0; bool sessionEnded = false; };

Figures measure (int sessions, bool inProcess, const juce::String& pluginName, int seconds)
{
    Figures figures;
    TempHome home;
    std::map<std::string, std::string> environment { { "VB_PLUGINS_IN_PROCESS", inProcess ? "1" : "0" },
                                                     { "JACK_DEFAULT_SERVER", serverName } };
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
        if (! (bool) juce::JSON::parse (juce::String (client.readType ("loaded", 60000).data))["ok"])
            return std::cout << "a load failed\n", figures;
    }
    juce::Thread::sleep (5500);   // the live players are attached 4 s after each load

    LoadProbe probe;
    if (! probe.open())
        return std::cout << "no client of the benchmark's JACK server\n", figures;
    juce::Thread::sleep (500);
    std::vector<double> micros;
    for (int i = 0; i < seconds * 20; ++i)
    {
        juce::Thread::sleep (50);
        micros.push_back (probe.load() / 100.0 * blockMicros);
    }
    figures.median = percentile (micros, 0.5);
    figures.p99 = percentile (micros, 0.99);
    figures.xruns = probe.xruns.load();
    figures.sessionEnded = bridge.log().contains ("its session has ended");
    return figures;
}
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juceLibrary;
    const auto pluginName = juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_PLUGIN", "ZamVerb");
    const auto seconds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("VB_LIVE_BENCH_SECONDS", "8").getIntValue());

    Process jackd;
    Process::Options quiet;
    quiet.standardOutput = Process::Output::discard;
    quiet.standardError = Process::Output::discard;
    quiet.parentDeathSignal = SIGTERM;
    if (! jackd.start ({ "jackd", "-n", serverName, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", std::to_string (periodFrames) }, quiet))
        return std::cout << "jackd did not start\n", 1;
    {
        LoadProbe up;
        if (! waitUntil (std::chrono::seconds (10), [&] { return up.open(); }, std::chrono::milliseconds (200)))
            return std::cout << "the benchmark's JACK server does not answer\n", 1;
    }

    std::cout << pluginName << " sessions playing live, 48 kHz, " << periodFrames << "-frame blocks (" << blockMicros
              << " us each), " << juce::SystemStats::getNumCpus() << " CPUs; the server's DSP load read every 50 ms for "
              << seconds << " s\n";
    Figures baseline[2];
    for (const int sessions : { 0, 1, 4, 16 })
    {
        Figures figures[2];
        for (int inProcess = 0; inProcess < 2; ++inProcess)
        {
            figures[inProcess] = measure (sessions, inProcess == 1, pluginName, seconds);
            if (sessions == 0)
                baseline[inProcess] = figures[inProcess];
            const auto& f = figures[inProcess];
            std::cout << (inProcess ? "  in process:     " : "  out of process: ") << sessions << " sessions: median " << f.median
                      << " us, p99 " << f.p99 << " us per block";
            if (sessions > 0)
                std::cout << "; added per session " << (f.median - baseline[inProcess].median) / sessions << " us (median)";
            std::cout << "; xruns " << f.xruns << (f.sessionEnded ? "; A SESSION ENDED" : "") << "\n";
        }
        if (sessions > 0 && figures[1].median > 0)
            std::cout << "  " << sessions << " sessions, out / in process: median " << figures[0].median / figures[1].median
                      << ", p99 " << figures[0].p99 / juce::jmax (1.0e-9, figures[1].p99) << "\n";
    }
    jackd.signal (SIGTERM);
    jackd.waitForExit (std::chrono::seconds (5));
    return 0;
}
