// Render benchmarks: what an offline pass costs in the bridge against the same work done bare.
//  (a) the bare offline pass in this process with JUCE alone: a 60-second stereo float clip at 44.1 kHz
//      decoded with JUCE's WAV reader, run through ZamCompX2 in 512-sample blocks and encoded with JUCE's
//      WAV writer, timed per stage;
//  (b) the same clip through the running bridge's "renderFx", end to end over the socket (send to reply,
//      sent once the session's settle time is over), with the "renderMs" the reply reports;
//  (c) a 60-second note render through the fixture synth ("render"), in multiples of real time, next to
//      the synth's own processing time for the same notes, bare in this process;
//  (d) the bridge's peak memory growth during a second (b), as a multiple of the upload's size;
//  (e) the same "renderFx" with every ZamCompX2 parameter automated by a lane with a point every 10 ms,
//      against the same render without lanes, alternated three times in the same bridge (renderMs, and the
//      processor time the bridge and its workers spent, which a busy machine disturbs less);
//  (f) (c)'s render sent to two sessions of the synth at once, against (c) alone: the time until both
//      have answered over the time of one (1 when renders of different sessions run fully in parallel,
//      2 when they take turns), and against what the machine itself gives two such renders at once: two
//      bare synths in two threads of this process (a virtual machine's two cores may not double the work).
// It prints the ratios b / (a's plug-in time) and b / (a's total). (b) is the first render of a freshly
// started bridge, which on a virtual machine varies by a fifth from run to run: VB_BENCH_RUNS=N repeats
// (a) to (f), each run with bridges of its own, and prints the medians of each run's ratios.
// (b) to (d) run twice side by side: with each plug-in in its own worker process (the default) and with
// the plug-ins in the bridge's process (VB_PLUGINS_IN_PROCESS=1), and the out/in ratios are printed. The
// memory growth (d) counts the bridge and its workers together, memory they share once.
// Run: build/bench/render_bench   (the real program must not be running; needs DISPLAY or runs headless,
// and an audio server for the live players, or BRIDGE_NO_PLAYER set)
#include "BridgeProcess.h"
#include "FixturePaths.h"
#include "ProcessCpuTime.h"
#include "ProcessMemory.h"
#include "TempHome.h"
#include "WireFrame.h"
#include "WireHelpers.h"
#include "WsTestClient.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int clipSeconds = 60;
constexpr int blockSize = 512;
const juce::File zamCompX2 ("/usr/lib/vst3/ZamCompX2.vst3");

double now() { return juce::Time::getMillisecondCounterHiRes(); }

/** The benchmark clip as a WAV file: 60 s of stereo 32-bit float, a chord with a slow swell and some
    noise, so the compressor has work to do. */
juce::MemoryBlock makeClip()
{
    const int n = (int) sampleRate * clipSeconds;
    juce::AudioBuffer<float> audio (2, n);
    juce::Random random (42);
    for (int i = 0; i < n; ++i)
    {
        const auto t = i / sampleRate;
        const auto swell = 0.5 + 0.45 * std::sin (juce::MathConstants<double>::twoPi * 0.25 * t);
        const auto tone = std::sin (juce::MathConstants<double>::twoPi * 220.0 * t) + 0.5 * std::sin (juce::MathConstants<double>::twoPi * 331.0 * t);
        audio.setSample (0, i, (float) (swell * 0.5 * tone + 0.01 * (random.nextFloat() - 0.5f)));
        audio.setSample (1, i, (float) (swell * 0.4 * tone + 0.01 * (random.nextFloat() - 0.5f)));
    }

    juce::MemoryBlock wav;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (wav, false), sampleRate, 2, 32, {}, 0));
    writer->writeFromAudioSampleBuffer (audio, 0, n);
    writer.reset();
    return wav;
}

struct BareTimes { double decodeMs = 0, pluginMs = 0, encodeMs = 0; size_t resultBytes = 0; double total() const { return decodeMs + pluginMs + encodeMs; } };

/** The offline pass as the bridge does it, with JUCE alone: decode, 512-sample blocks, encode. */
BareTimes barePass (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& clip)
{
    BareTimes times;

    auto start = now();
    juce::AudioBuffer<float> input;
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::MemoryInputStream (clip, false), true));
        input.setSize (juce::jmax (1, (int) reader->numChannels), (int) reader->lengthInSamples);
        reader->read (&input, 0, (int) reader->lengthInSamples, 0, true, true);
    }
    times.decodeMs = now() - start;

    start = now();
    plugin.setNonRealtime (true);
    plugin.prepareToPlay (sampleRate, blockSize);
    const int latency = juce::jmax (0, plugin.getLatencySamples());
    const int channels = juce::jmax (2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    const int n = input.getNumSamples();
    const int total = n + latency;
    juce::AudioBuffer<float> block (channels, blockSize), output (2, total);
    output.clear();
    juce::MidiBuffer midi;
    for (int position = 0; position < total; position += blockSize)
    {
        block.clear();
        const int m = juce::jlimit (0, blockSize, n - position);
        for (int c = 0; c < channels && m > 0; ++c)
            block.copyFrom (c, 0, input, juce::jmin (c, input.getNumChannels() - 1), position, m);
        midi.clear();
        plugin.processBlock (block, midi);
        const int k = juce::jmin (total - position, blockSize);
        for (int c = 0; c < 2; ++c)
            output.copyFrom (c, position, block, c, 0, k);
    }
    plugin.releaseResources();
    plugin.setNonRealtime (false);
    times.pluginMs = now() - start;

    start = now();
    juce::MemoryBlock wav;
    {
        juce::AudioBuffer<float> result (2, n);
        for (int c = 0; c < 2; ++c)
            result.copyFrom (c, 0, output, c, latency, n);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (wav, false), sampleRate, 2, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (result, 0, n);
    }
    times.encodeMs = now() - start;
    times.resultBytes = wav.getSize();
    return times;
}

BareTimes median (std::vector<BareTimes> runs)
{
    std::sort (runs.begin(), runs.end(), [] (const BareTimes& a, const BareTimes& b) { return a.total() < b.total(); });
    return runs[runs.size() / 2];
}

/** The first plug-in of a VST3 bundle, in this process at the benchmark's rate and block size; null with
    the reason in problem. */
std::unique_ptr<juce::AudioPluginInstance> loadBare (const juce::String& bundle, juce::String& problem)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, bundle);
    if (found.isEmpty())
    {
        problem = "not found in " + bundle;
        return nullptr;
    }
    auto plugin = formats.createPluginInstance (*found[0], sampleRate, blockSize, problem);
    if (plugin == nullptr)
        problem = "did not load: " + problem;
    return plugin;
}

/** (a): three passes, the median by total. */
BareTimes benchBare (const juce::MemoryBlock& clip)
{
    juce::String problem;
    auto plugin = loadBare (zamCompX2.getFullPathName(), problem);
    if (plugin == nullptr)
    {
        std::cout << "(a) ZamCompX2 " << problem << "\n";
        return {};
    }

    std::vector<BareTimes> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back (barePass (*plugin, clip));
    const auto t = median (runs);
    std::cout << "(a) bare JUCE pass, 60 s stereo float at 44.1 kHz through ZamCompX2 (median of 3): decode "
              << t.decodeMs << " ms, plug-in " << t.pluginMs << " ms, encode " << t.encodeMs << " ms, total " << t.total() << " ms\n";
    return t;
}

/** The notes of (c): one every half beat at 120 bpm, each 0.75 beats long, velocity 100. */
struct BenchNote { int pitch; double startBeats, lengthBeats; };
std::vector<BenchNote> benchNotes()
{
    std::vector<BenchNote> notes;
    for (int i = 0; i < 240; ++i)
        notes.push_back ({ 48 + (i * 7) % 36, i * 0.5, 0.75 });
    return notes;
}

/** The fixture synth's own processing of (c)'s notes, bare in this process (median of 3 runs, in ms): what
    the note render costs before the bridge's pass and encoding. With copies > 1, that many instances
    each do the whole render in a thread of their own at the same time, and the time is until all are
    done: what this machine's cores give two renders at once before any bridge is involved (a virtual
    machine's cores may share a physical one). -1 if the synth did not load. */
double bareSynthMs (int copies = 1)
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> synths;
    for (int i = 0; i < copies; ++i)
    {
        juce::String problem;
        synths.push_back (loadBare (vb::fixtures::synthBundle, problem));
        if (synths.back() == nullptr)
            return -1;
    }

    const auto samplesPerBeat = sampleRate * 60.0 / 120.0;
    juce::MidiBuffer all;
    for (const auto& n : benchNotes())
    {
        all.addEvent (juce::MidiMessage::noteOn (1, n.pitch, (juce::uint8) 100), (int) std::llround (n.startBeats * samplesPerBeat));
        all.addEvent (juce::MidiMessage::noteOff (1, n.pitch), (int) std::llround ((n.startBeats + n.lengthBeats) * samplesPerBeat));
    }

    const auto renderAll = [&all] (juce::AudioPluginInstance& synth)
    {
        juce::AudioBuffer<float> block (juce::jmax (2, synth.getTotalNumOutputChannels()), blockSize);
        juce::MidiBuffer midi;
        const int total = (int) sampleRate * clipSeconds;
        for (int position = 0; position < total; position += blockSize)
        {
            midi.clear();
            midi.addEvents (all, position, blockSize, -position);
            synth.processBlock (block, midi);
        }
    };

    std::vector<double> runs;
    for (int run = 0; run < 3; ++run)
    {
        for (auto& synth : synths)
        {
            synth->setNonRealtime (true);
            synth->prepareToPlay (sampleRate, blockSize);
        }
        const auto start = now();
        std::vector<std::thread> threads;
        for (auto& synth : synths)
            threads.emplace_back ([&renderAll, &synth] { renderAll (*synth); });
        for (auto& thread : threads)
            thread.join();
        runs.push_back (now() - start);
        for (auto& synth : synths)
            synth->releaseResources();
    }
    std::sort (runs.begin(), runs.end());
    return runs[1];
}

// ---- Against the running bridge --------------------------------------------------------------------

struct Reply { juce::var header; size_t payloadBytes = 0; double endToEndMs = -1; };

/** Reads until a binary frame arrives; its header and payload size. */
Reply readRenderReply (WsTestClient& client, double sentAt, int timeoutMs)
{
    Reply reply;
    const auto deadline = now() + timeoutMs;
    while (now() < deadline)
    {
        const auto f = client.read ((int) juce::jmax (1.0, deadline - now()));
        if (f.kind == WsTestClient::Frame::binary)
        {
            reply.endToEndMs = now() - sentAt;
            if (const auto parts = WireFrame::split (f.data); parts.complete)
            {
                reply.header = juce::JSON::parse (juce::String::fromUTF8 (parts.header.data(), (int) parts.header.size()));
                reply.payloadBytes = parts.payload.size();
            }
            return reply;
        }
        if (f.kind == WsTestClient::Frame::closed || f.kind == WsTestClient::Frame::failed)
            return reply;
    }
    return reply;
}


juce::String loadSession (WsTestClient& client, const juce::String& sessionId, const juce::String& pluginName)
{
    const auto pluginId = WireHelpers::pluginIdIn (client, pluginName);
    if (pluginId.isEmpty())
        return pluginName + " is not in the catalogue";
    client.sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", sessionId }, { "pluginId", pluginId } }));
    const auto loaded = juce::JSON::parse (juce::String (client.readType ("loaded", 30000).data));
    return (bool) loaded["ok"] ? juce::String() : "load failed: " + loaded["error"].toString();
}

double medianOf (std::vector<double> values)
{
    values.erase (std::remove_if (values.begin(), values.end(), [] (double v) { return v < 0; }), values.end());
    if (values.empty())
        return -1;
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

/** (e): the renderMs of the clip through session "fx" without and with a lane for each of its parameters
    (a point every 10 ms, values from a fixed seed), alternated three times; prints the medians' ratio, and
    that of the processor time the bridge and its workers (pids) spent on each render. */
void benchAutomation (WsTestClient& client, const juce::MemoryBlock& clip, const std::vector<pid_t>& pids)
{
    client.sendText (WireHelpers::request ({ { "type", "getParams" }, { "sessionId", "fx" } }));
    const auto params = juce::JSON::parse (juce::String (client.readType ("params", 20000).data));
    const auto* list = params["params"].getArray();
    if (list == nullptr || list->isEmpty())
        return (void) (std::cout << "(e) getParams failed\n");

    juce::Random random (7);
    juce::Array<juce::var> lanes;
    for (const auto& param : *list)
    {
        juce::Array<juce::var> points;
        for (int i = 0; i <= clipSeconds * 100; ++i)
        {
            juce::DynamicObject::Ptr point (new juce::DynamicObject());
            point->setProperty ("t", i / 100.0);
            point->setProperty ("v", random.nextDouble());
            points.add (juce::var (point.get()));
        }
        juce::DynamicObject::Ptr lane (new juce::DynamicObject());
        lane->setProperty ("id", param["id"]);
        lane->setProperty ("points", points);
        lanes.add (juce::var (lane.get()));
    }

    std::vector<double> plain, automated, plainCpu, automatedCpu;
    for (int round = 0; round < 3; ++round)
        for (const bool withLanes : { false, true })
        {
            auto header = WireHelpers::request ({ { "type", "renderFx" }, { "sessionId", "fx" }, { "requestId", "bench-auto" }, { "tailSec", 0 } });
            if (withLanes)
                header = WireHelpers::request ({ { "type", "renderFx" }, { "sessionId", "fx" }, { "requestId", "bench-auto" }, { "tailSec", 0 },
                                                 { "automation", lanes } });
            const auto sentAt = now();
            const auto cpuBefore = ProcessCpuTime::milliseconds (pids);
            client.sendBinary (WireFrame::build (header, clip.getData(), clip.getSize()), 60000);
            const auto reply = readRenderReply (client, sentAt, 240000);
            if (reply.endToEndMs < 0 || ! (bool) reply.header["ok"])
                return (void) (std::cout << "(e) renderFx failed: " << juce::JSON::toString (reply.header, true) << "\n");
            (withLanes ? automated : plain).push_back ((double) reply.header["renderMs"]);
            (withLanes ? automatedCpu : plainCpu).push_back (ProcessCpuTime::milliseconds (pids) - cpuBefore);
        }

    const auto without = medianOf (plain), with = medianOf (automated);
    std::cout << "(e) renderFx with " << list->size() << " lanes of " << clipSeconds * 100 + 1 << " points each: renderMs "
              << with << " against " << without << " without lanes (medians of 3): ratio " << with / without << "\n";
    const auto cpuWithout = medianOf (plainCpu), cpuWith = medianOf (automatedCpu);
    std::cout << "    processor time of the bridge and its workers: " << cpuWith << " ms against " << cpuWithout
              << " ms without lanes (medians of 3): ratio " << cpuWith / cpuWithout << "\n";
}

/** What one bridge gave for (b), (c), (d) and (f); -1 where it failed. */
struct BridgeTimes { double fxMs = -1, fxRenderMs = -1, notesMs = -1, growth = -1, pairMs = -1; };

/** (c)'s render: a 60-second window of notes, one every half beat at 120 bpm, no tail. */
std::string notesRequest (const juce::String& sessionId, const juce::String& requestId)
{
    juce::Array<juce::var> notes;
    for (const auto& n : benchNotes())
    {
        juce::DynamicObject::Ptr note (new juce::DynamicObject());
        note->setProperty ("p", n.pitch);
        note->setProperty ("s", n.startBeats);
        note->setProperty ("d", n.lengthBeats);
        note->setProperty ("v", 100);
        notes.add (juce::var (note.get()));
    }
    return WireHelpers::request ({ { "type", "render" }, { "sessionId", sessionId }, { "requestId", requestId }, { "bpm", 120 },
                                   { "sampleRate", sampleRate }, { "durationSec", clipSeconds }, { "tailSec", 0 }, { "notes", notes } });
}

BridgeTimes benchBridge (const juce::MemoryBlock& clip, const BareTimes& bare, double synthMs, bool inProcess)
{
    BridgeTimes times;
    TempHome home;
    home.installPlugin (juce::File (vb::fixtures::synthBundle));
    std::map<std::string, std::string> environment { { "VB_PLUGINS_IN_PROCESS", inProcess ? "1" : "0" } };
    BridgeProcess bridge (home.path(), environment);
    std::cout << (inProcess ? "-- plug-ins in the bridge's process\n" : "-- each plug-in in its own process\n");
    if (! bridge.startAndWaitUntilServing() || ! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 300000))
        return std::cout << "the bridge did not start or finish its scan\n", times;

    WsTestClient client;
    if (! client.connect (41890))
        return std::cout << "no connection to the bridge\n", times;

    // All sessions first, then one settle wait (4 s after the later load, with a margin).
    for (const auto& [id, name] : { std::pair<const char*, const char*> { "fx", "ZamCompX2" }, { "synth", "VB Test Synth" }, { "synth2", "VB Test Synth" } })
    {
        const auto started = now();
        if (const auto problem = loadSession (client, id, name); problem.isNotEmpty())
            return std::cout << problem << "\n", times;
        std::cout << "    load of " << name << " (session " << id << "): " << now() - started << " ms\n";
    }
    juce::Thread::sleep (4500);
    std::cout << "    memory: the bridge VmRSS " << ProcessMemory::statusKb (bridge.processId(), "VmRSS:") / 1024 << " MB, Pss "
              << ProcessMemory::proportionalKb (bridge.processId()) / 1024 << " MB";
    for (const auto pid : bridge.workers())
        std::cout << "; a worker VmRSS " << ProcessMemory::statusKb (pid, "VmRSS:") / 1024 << " MB, Pss "
                  << ProcessMemory::proportionalKb (pid) / 1024 << " MB";
    std::cout << "\n";

    // (b)
    auto pids = bridge.workers();
    pids.push_back (bridge.processId());
    const auto upload = WireFrame::build (WireHelpers::request ({ { "type", "renderFx" }, { "sessionId", "fx" }, { "requestId", "bench-fx" }, { "tailSec", 0 } }),
                               clip.getData(), clip.getSize());
    client.expectMessageBytes (clip.getSize() + 4096); // the reply: header and a WAV of the same length
    const auto sentAt = now();
    client.sendBinary (upload, 60000);
    const auto fx = readRenderReply (client, sentAt, 120000);
    if (fx.endToEndMs < 0 || ! (bool) fx.header["ok"])
        return std::cout << "(b) renderFx failed: " << juce::JSON::toString (fx.header, true) << "\n", times;

    const auto endToEnd = fx.endToEndMs;
    times.fxMs = endToEnd;
    times.fxRenderMs = (double) fx.header["renderMs"];
    std::cout << "(b) bridge renderFx of the same clip (" << clip.getSize() / 1024 << " KB up, " << fx.payloadBytes / 1024
              << " KB back): end to end " << endToEnd << " ms past the settle time; renderMs " << (int) fx.header["renderMs"] << "\n";
    if (bare.pluginMs > 0)
        std::cout << "    ratio b / (a plug-in): " << endToEnd / bare.pluginMs << "   ratio b / (a total): " << endToEnd / bare.total() << "\n";

    // (d): the same render again, its memory watched. The bridge and a worker map the render's area
    // both, so their resident sizes would count it twice: their private memory is added up instead, with
    // the system's shared memory once (ProcessMemory::privateAndSharedKb), read every millisecond, the
    // peak kept. The kernel's own high-water marks are printed beside them.
    long rssBeforeKb = 0;
    for (const auto pid : pids)
    {
        juce::File ("/proc/" + juce::String ((int) pid) + "/clear_refs").replaceWithText ("5");   // resets VmHWM
        rssBeforeKb += ProcessMemory::statusKb (pid, "VmRSS:");
    }
    const auto heldBeforeKb = ProcessMemory::privateAndSharedKb (pids);
    std::atomic<bool> watching { true };
    long heldPeakKb = heldBeforeKb;
    std::thread watcher ([&]
    {
        while (watching)
        {
            heldPeakKb = std::max (heldPeakKb, ProcessMemory::privateAndSharedKb (pids));
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
    client.sendBinary (upload, 60000);
    const auto watched = readRenderReply (client, now(), 120000);
    watching = false;
    watcher.join();
    long hwmKb = 0;
    for (const auto pid : pids)
        hwmKb += ProcessMemory::statusKb (pid, "VmHWM:");
    if (watched.endToEndMs < 0 || ! (bool) watched.header["ok"])
        return std::cout << "(d) renderFx failed: " << juce::JSON::toString (watched.header, true) << "\n", times;

    const auto growthBytes = (double) (heldPeakKb - heldBeforeKb) * 1024.0;
    times.growth = growthBytes / (double) clip.getSize();
    std::cout << "(d) peak memory during a second (b), " << pids.size() << " processes (private, and shared once): before "
              << heldBeforeKb / 1024 << " MB, peak " << heldPeakKb / 1024 << " MB, growth " << growthBytes / (1024.0 * 1024.0)
              << " MB = " << times.growth << " x the upload (VmRSS before " << rssBeforeKb / 1024 << " MB, VmHWM summed "
              << hwmKb / 1024 << " MB: " << (double) (hwmKb - rssBeforeKb) * 1024.0 / (double) clip.getSize() << " x)\n";

    benchAutomation (client, clip, pids);

    // (c): a 60-second window of notes, one every half beat at 120 bpm, no tail.
    client.expectMessageBytes ((size_t) (sampleRate * clipSeconds) * 8 + 4096);
    const auto renderSent = now();
    client.sendText (notesRequest ("synth", "bench-notes"));
    const auto notesReply = readRenderReply (client, renderSent, 120000);
    if (notesReply.endToEndMs < 0 || ! (bool) notesReply.header["ok"])
        return std::cout << "(c) render failed: " << juce::JSON::toString (notesReply.header, true) << "\n", times;
    times.notesMs = notesReply.endToEndMs;
    std::cout << "(c) 60 s note render through VB Test Synth (240 notes): end to end " << notesReply.endToEndMs << " ms = "
              << clipSeconds * 1000.0 / notesReply.endToEndMs << " x real time; renderMs " << (int) notesReply.header["renderMs"]
              << " (" << clipSeconds * 1000.0 / juce::jmax (1, (int) notesReply.header["renderMs"]) << " x real time)\n";
    std::cout << "    the synth's own processing of those notes, bare in this process (median of 3): " << synthMs << " ms\n";

    // (f): the same render to two sessions at once, each on a connection of its own.
    WsTestClient other;
    if (! other.connect (41890))
        return std::cout << "(f) no second connection\n", times;
    other.expectMessageBytes ((size_t) (sampleRate * clipSeconds) * 8 + 4096);
    const auto pairSent = now();
    client.sendText (notesRequest ("synth", "bench-pair-1"));
    other.sendText (notesRequest ("synth2", "bench-pair-2"));
    const auto first = readRenderReply (client, pairSent, 120000), second = readRenderReply (other, pairSent, 120000);
    if (first.endToEndMs < 0 || second.endToEndMs < 0 || ! (bool) first.header["ok"] || ! (bool) second.header["ok"])
        return std::cout << "(f) a render of the pair failed\n", times;
    times.pairMs = juce::jmax (first.endToEndMs, second.endToEndMs);
    std::cout << "(f) two of (c) at once, on two sessions: both done after " << times.pairMs << " ms = "
              << times.pairMs / notesReply.endToEndMs << " x (c) alone\n";
    return times;
}

}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto clip = makeClip();
    const auto runs = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("VB_BENCH_RUNS", "1").getIntValue());

    // A virtual machine's speed drifts by a factor of two within minutes, so every figure is a ratio taken
    // within one run: the bare passes are measured again right before each run's two bridges, the two
    // placements take turns at going first, and the medians are of those ratios.
    struct Mode { std::vector<double> fx, fxOverBare, fxRender, notes, growth, pair, pairOverMachine; } modes[2];   // [0] out, [1] in
    std::vector<double> fxOutIn, notesOutIn;
    for (int run = 0; run < runs; ++run)
    {
        const auto bare = benchBare (clip);
        const auto synthMs = bareSynthMs();
        const auto machinePair = bareSynthMs (2) / synthMs;
        std::cout << "(f) on this machine without the bridge: two bare synths doing (c)'s notes at once, each in a thread "
                     "of its own, take " << machinePair << " x one alone\n";

        BridgeTimes times[2];
        for (int turn = 0; turn < 2; ++turn)
        {
            const int inProcess = (turn + run) % 2;
            times[inProcess] = benchBridge (clip, bare, synthMs, inProcess == 1);
            const auto& t = times[inProcess];
            auto& mode = modes[inProcess];
            mode.fx.push_back (t.fxMs);
            mode.fxOverBare.push_back (t.fxMs > 0 && bare.pluginMs > 0 ? t.fxMs / bare.pluginMs : -1);
            mode.fxRender.push_back (t.fxRenderMs);
            mode.notes.push_back (t.notesMs);
            mode.growth.push_back (t.growth);
            mode.pair.push_back (t.pairMs > 0 && t.notesMs > 0 ? t.pairMs / t.notesMs : -1);
            mode.pairOverMachine.push_back (mode.pair.back() > 0 ? mode.pair.back() / machinePair : -1);
        }
        fxOutIn.push_back (times[0].fxMs > 0 && times[1].fxMs > 0 ? times[0].fxMs / times[1].fxMs : -1);
        notesOutIn.push_back (times[0].notesMs > 0 && times[1].notesMs > 0 ? times[0].notesMs / times[1].notesMs : -1);
    }

    for (int inProcess = 0; inProcess < 2; ++inProcess)
    {
        const auto& mode = modes[inProcess];
        std::cout << (inProcess ? "in process" : "out of process") << ", medians of " << runs << " fresh bridges: (b) end to end "
                  << medianOf (mode.fx) << " ms = " << medianOf (mode.fxOverBare) << " x (a plug-in) of its run, renderMs "
                  << medianOf (mode.fxRender) << "; (c) " << clipSeconds * 1000.0 / medianOf (mode.notes) << " x real time; (d) "
                  << medianOf (mode.growth) << " x the upload; (f) " << medianOf (mode.pair) << " x (c) alone ("
                  << medianOf (mode.pairOverMachine) << " x the machine's own)\n";
    }
    std::cout << "out of process / in process, medians of each run's ratio: (b) " << medianOf (fxOutIn) << "   (c) " << medianOf (notesOutIn) << "\n";
    return 0;
}
