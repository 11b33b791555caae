// Soak benchmark against the real program: many editors at once, for a bounded time, on loopback only.
//
// 128 connections from an allowed origin each run a random mix for one round: "hello", "getState",
// loads and unloads of the fixture instrument and effect, note floods, short renders and effect renders,
// editor windows shown and hidden, and abrupt drops followed by a new connection. Two rounds: the first
// warms the program up, the second must leave its memory near where the first left it.
//
// It checks that every request that gets a reply got exactly one (a reply nobody waits for, or none
// within the time-out, is counted), that the program kept serving and quits normally afterwards (exit 0
// within 20 s), and that bridge.log holds no crash report. It prints the throughput, the latency
// percentiles of "hello" and "getState" under that load, and the memory growth between the rounds (the
// proportional sizes of the bridge and its plug-in workers added up).
//
// Run under the test stack (X server and JACK), with the real program not already running:
//   scripts/with-stack.sh build/bench/soak_bench [seconds per round, default 60] [connections, default 128]
// Exit status 0 when every check held.
#include "BridgeProcess.h"
#include "FixturePaths.h"
#include "ProcessMemory.h"
#include "TempHome.h"
#include "WireFrame.h"
#include "WireHelpers.h"
#include "WsTestClient.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace
{
constexpr int port = 41890;
constexpr const char* origin = "http://localhost:3000";

// Milliseconds with a fractional part. The round deadline, the latencies and the settling time of
// sessions all use this one clock, so their values can be compared directly.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

/** A short mono 16-bit clip, as an editor would upload it, made once. */
std::string makeUploadFrame (const std::string& sessionId, const std::string& requestId, const juce::MemoryBlock& wav)
{
    // The JSON header and the WAV bytes travel in one binary frame. awaitReply() finds the answer
    // by the requestId given here, so it must be unique among the requests of a connection.
    const auto header = WireHelpers::request ({ { "type", "renderFx" }, { "sessionId", juce::String (sessionId) },
                                { "requestId", juce::String (requestId) }, { "tailSec", 0.1 } });
    return WireFrame::build (header, wav.getData(), wav.getSize());
}

juce::MemoryBlock makeClip()
{
    // 11025 samples at 44100 Hz make a clip of 0.25 s.
    juce::AudioBuffer<float> buffer (1, 11025);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 0.3f * std::sin ((float) i * 0.05f));
    juce::MemoryBlock block;
    {
        // The writer owns the stream and finishes the WAV header when it is destroyed. This inner
        // scope ends both before block is returned; without it the returned bytes could be
        // incomplete.
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
            new juce::MemoryOutputStream (block, false), 44100.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
    return block;
}


// The sums of one round, shared by its editor threads. Each editor counts in its own fields and
// adds them here once, at the end of run(); only problem() is called while the round is going on.
struct Totals
{
    std::mutex lock;
    std::vector<double> helloMs, stateMs;
    long requests = 0, replies = 0, strays = 0, missing = 0, drops = 0, connectFailures = 0;
    long renders = 0, fxRenders = 0, renderFailures = 0, loads = 0, notes = 0;
    std::vector<std::string> problems;

    void problem (const std::string& text)
    {
        // The mutex is not recursive, so problem() must not be called by code that already holds
        // it. Texts after the twentieth are discarded, while the counters kept by the editors go
        // on counting.
        std::lock_guard<std::mutex> g (lock);
        if (problems.size() < 20)
            problems.push_back (text);
    }
};

struct Ids { juce::String synth, delay; };

/** One editor for one round: its own connection (renewed after a drop), its own sessions. */
class Editor
{
public:
    // The seed depends on the index alone: editor 0 starts from 17 and editor 1 from 7936, in both
    // rounds. The rolls therefore repeat from run to run, although the timing of replies still
    // changes which sessions are available to them.
    Editor (int index, const Ids& ids, const juce::MemoryBlock& clip, Totals& totals, double deadline)
        : index (index), ids (ids), clip (clip), totals (totals), deadline (deadline), random ((unsigned) index * 7919u + 17u) {}

    void run()
    {
        // The deadline is checked only between steps. A step that has begun runs until its reply
        // or its time-out, so an editor can finish well after the deadline.
        while (nowMs() < deadline)
        {
            if (! connected && ! connect())
                continue;
            step();
        }
        if (connected)
        {
            // Anything still arriving now is a reply nobody asked for.
            for (;;)
            {
                // Reading goes on until 300 ms pass without a frame or the connection ends. Each
                // frame that arrives restarts that wait.
                const auto frame = client->read (300);
                if (frame.kind == WsTestClient::Frame::text || frame.kind == WsTestClient::Frame::binary)
                {
                    if (! isBroadcast (frame))
                        stray (frame);
                    continue;
                }
                break;
            }
            client->close();
        }
        // The counters are private to this thread until here, so one lock at the end is enough and
        // the load itself runs without contention on it.
        std::lock_guard<std::mutex> g (totals.lock);
        totals.helloMs.insert (totals.helloMs.end(), helloMs.begin(), helloMs.end());
        totals.stateMs.insert (totals.stateMs.end(), stateMs.begin(), stateMs.end());
        totals.requests += requests; totals.replies += replies; totals.strays += strays;
        totals.missing += missing; totals.drops += drops; totals.connectFailures += connectFailures;
        totals.renders += renders; totals.fxRenders += fxRenders; totals.renderFailures += renderFailures;
        totals.loads += loads; totals.notes += notes;
    }

private:
    // loadedAt is the nowMs() value at which the successful "loaded" reply was handled; pick()
    // measures the settling time from it.
    struct Session { std::string id; bool instrument; double loadedAt; };

    bool connect()
    {
        client = std::make_unique<WsTestClient>();
        if (client->connect (port, { { "Origin", origin } }, 10000))
            return connected = true;
        ++connectFailures;
        // The pause keeps run(), which calls connect() again at once, from spinning while
        // connections are refused.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        return false;
    }

    // Frames of these types can arrive at any moment without a request from this editor, so they
    // count neither as a reply nor as a stray.
    static bool isBroadcast (const WsTestClient::Frame& frame)
    {
        const auto type = frame.type();
        return type == "plugins" || type == "uiClosed";
    }

    void stray (const WsTestClient::Frame& frame)
    {
        ++strays;
        totals.problem ("editor " + std::to_string (index) + ": unexpected frame " + frame.data.substr (0, 120));
    }

    /** Waits for the one reply of a request: a text frame of that type, or a binary frame with that
        request id. Broadcasts are read past; anything else is a stray reply. */
    std::optional<WsTestClient::Frame> awaitReply (const std::string& type, const std::string& requestId, int timeoutMs)
    {
        // Requests are counted here and not where they are sent, and each way out adds to either
        // replies or missing, so requests equals replies plus missing. Notes expect no reply and
        // have their own counter.
        ++requests;
        // The end is fixed once. Broadcasts and strays that are read past do not extend the time
        // allowed for the real reply.
        const auto end = nowMs() + timeoutMs;
        while (nowMs() < end)
        {
            // The remaining time is cut to whole milliseconds, so the lower bound of 1 stops a
            // remainder such as 0.4 ms from becoming a time-out of 0.
            auto frame = client->read ((int) std::max (1.0, end - nowMs()));
            if (frame.kind == WsTestClient::Frame::text)
            {
                // A text frame matches only when no request id was given. While a render is
                // awaited, even a text frame of the awaited type is a stray, because renders are
                // answered in binary.
                if (frame.type() == type && requestId.empty()) { ++replies; return frame; }
                if (! isBroadcast (frame)) stray (frame);
                continue;
            }
            if (frame.kind == WsTestClient::Frame::binary)
            {
                // Here the request id alone decides; type serves only for the problem text. An
                // incomplete frame, a different id, or a binary frame while text is awaited falls
                // through to stray().
                if (const auto parts = WireFrame::split (frame.data); ! requestId.empty() && parts.complete)
                {
                    const auto header = juce::JSON::parse (juce::String::fromUTF8 (parts.header.data(), (int) parts.header.size()));
                    if (header["requestId"].toString().toStdString() == requestId) { ++replies; return frame; }
                }
                stray (frame);
                continue;
            }
            if (frame.kind == WsTestClient::Frame::timedOut)
                break;
            connected = false;   // closed or failed: the program dropped us
            totals.problem ("editor " + std::to_string (index) + ": connection lost waiting for " + type);
            ++missing;
            return std::nullopt;
        }
        ++missing;
        totals.problem ("editor " + std::to_string (index) + ": no " + type + " reply within " + std::to_string (timeoutMs) + " ms");
        // The connection is given up after a time-out, since a late answer on it could be taken
        // for the reply to a later request of the same type. The sessions belonged to that
        // connection, so the list is emptied with it.
        connected = false;
        client->drop();
        sessions.clear();
        return std::nullopt;
    }

    // The pointer refers into sessions and is valid only until that vector changes. For kinds 1
    // and 2 a session must have been loaded for more than 4500 ms: one loaded at 10000 can be
    // picked after 14500. Returns null when nothing fits, and the caller then skips its action.
    Session* pick (int kind)   // 0 any, 1 instrument, 2 effect; settled ones only for renders
    {
        std::vector<Session*> fits;
        for (auto& s : sessions)
            if (kind == 0 || (kind == 1) == s.instrument)
                if (kind == 0 || nowMs() - s.loadedAt > 4500)
                    fits.push_back (&s);
        return fits.empty() ? nullptr : fits[random() % fits.size()];
    }

    void step()
    {
        // The shares are 30 % hello, 15 % getState, 7 % load, 3 % unload, 17 % notes, 12 % render,
        // 10 % effect render, 5 % editor window and 1 % drop. Branches that find no fitting
        // session send nothing, so the share of requests really sent differs, above all early in a
        // round.
        const int roll = (int) (random() % 100);
        if (roll < 30)
        {
            const auto start = nowMs();
            client->sendText (R"({"type":"hello"})");
            if (awaitReply ("hello", {}, 30000))
                helloMs.push_back (nowMs() - start);
        }
        else if (roll < 45)
        {
            auto* s = pick (0);
            const auto start = nowMs();
            // Without a session the request names "none", so a query for an unknown session is
            // part of the mix too. It must also be answered with "state", or it counts as missing.
            client->sendText (WireHelpers::request ({ { "type", "getState" }, { "sessionId", juce::String (s != nullptr ? s->id : "none") } }));
            if (awaitReply ("state", {}, 30000))
                stateMs.push_back (nowMs() - start);
        }
        else if (roll < 52)
        {
            // Each editor holds at most two sessions, which bounds the plug-in instances at 256
            // for 128 connections.
            if (sessions.size() >= 2)
                return;
            const bool instrument = random() % 2 == 0;
            // Editor 5 uses e5-0, e5-1 and so on. The counter keeps rising across a drop, so a new
            // connection does not reuse an id from before it. A new round starts again at 0.
            const auto id = "e" + std::to_string (index) + "-" + std::to_string (nextSession++);
            client->sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", juce::String (id) },
                                      { "pluginId", instrument ? ids.synth : ids.delay } }));
            ++loads;
            // loads counts attempts. Only a reply whose ok is true adds a session, so a refused
            // load leaves nothing for later steps to pick.
            if (auto reply = awaitReply ("loaded", {}, 60000))
                if (juce::JSON::parse (juce::String (reply->data))["ok"])
                    sessions.push_back ({ id, instrument, nowMs() });
        }
        else if (roll < 55)
        {
            unloadOne();
        }
        else if (roll < 72)
        {
            if (auto* s = pick (1))
                for (int i = 0; i < 40; ++i)
                {
                    // Pitches run from 48 to 71. The 80 messages of a flood are sent without
                    // waiting, and a frame sent back for one of them would be counted as a stray
                    // by the next wait.
                    const int pitch = 48 + (int) (random() % 24);
                    client->sendText (WireHelpers::request ({ { "type", "noteOn" }, { "sessionId", juce::String (s->id) }, { "pitch", pitch }, { "velocity", 90 } }));
                    client->sendText (WireHelpers::request ({ { "type", "noteOff" }, { "sessionId", juce::String (s->id) }, { "pitch", pitch } }));
                    notes += 2;
                }
        }
        else if (roll < 84)
        {
            if (auto* s = pick (1))
            {
                // The prefixes r and f share one counter, so a render and an effect render never
                // carry the same id.
                const auto requestId = "r" + std::to_string (index) + "-" + std::to_string (nextRequest++);
                client->sendText ("{\"type\":\"render\",\"sessionId\":\"" + s->id + "\",\"requestId\":\"" + requestId
                                  + "\",\"durationSec\":0.5,\"tailSec\":0.2,\"notes\":[{\"p\":60,\"s\":0,\"d\":0.5,\"v\":100}]}");
                ++renders;
                if (auto reply = awaitReply ("render", requestId, 180000))
                    checkRender (*reply);
            }
        }
        else if (roll < 94)
        {
            if (auto* s = pick (2))
            {
                const auto requestId = "f" + std::to_string (index) + "-" + std::to_string (nextRequest++);
                client->sendBinary (makeUploadFrame (s->id, requestId, clip));
                ++fxRenders;
                if (auto reply = awaitReply ("render", requestId, 180000))
                    checkRender (*reply);
            }
        }
        else if (roll < 99)
        {
            if (auto* s = pick (0))
            {
                client->sendText (WireHelpers::request ({ { "type", "openUI" }, { "sessionId", juce::String (s->id) } }));
                // The window is closed only after it was reported as shown. s is still valid then,
                // because awaitReply() empties sessions only on a path that returns nothing.
                if (awaitReply ("uiShown", {}, 30000))
                {
                    client->sendText (WireHelpers::request ({ { "type", "closeUI" }, { "sessionId", juce::String (s->id) } }));
                    awaitReply ("uiHidden", {}, 30000);
                }
            }
        }
        else
        {
            // Gone without a goodbye: the program releases this connection's sessions.
            client->drop();
            // The next pass of run() sees this and opens a new connection, and the sessions list
            // starts empty for it.
            connected = false;
            sessions.clear();
            ++drops;
        }
    }

    void checkRender (const WsTestClient::Frame& reply)
    {
        const auto header = WireFrame::split (reply.data).header;
        const auto head = juce::String::fromUTF8 (header.data(), (int) header.size());
        // This is a plain text search, so it relies on the header having exactly one space after
        // the colon. A header written without that space would be counted as a failed render.
        if (head.contains ("\"ok\": true"))
            return;
        ++renderFailures;
        totals.problem ("editor " + std::to_string (index) + ": render failed: " + head.upToFirstOccurrenceOf ("}", true, false).toStdString());
    }

    void unloadOne()
    {
        if (sessions.empty())
            return;
        const auto at = random() % sessions.size();
        client->sendText (WireHelpers::request ({ { "type", "unload" }, { "sessionId", juce::String (sessions[at].id) } }));
        // The entry is removed before the wait, because awaitReply() may empty the vector on a
        // time-out and the index would then point past its end.
        sessions.erase (sessions.begin() + (long) at);
        awaitReply ("unloaded", {}, 60000);
    }

    // The references point to objects owned by runRound() or its caller, which joins the threads
    // before they go away. ids and clip are shared by all editors and must stay read-only.
    const int index;
    const Ids& ids;
    const juce::MemoryBlock& clip;
    Totals& totals;
    const double deadline;
    std::minstd_rand random;
    std::unique_ptr<WsTestClient> client;
    bool connected = false;
    std::vector<Session> sessions;
    int nextSession = 0, nextRequest = 0;
    std::vector<double> helloMs, stateMs;
    long requests = 0, replies = 0, strays = 0, missing = 0, drops = 0, connectFailures = 0;
    long renders = 0, fxRenders = 0, renderFailures = 0, loads = 0, notes = 0;
};

// Takes a copy because it sorts. With 4 values, p 50 gives index 2, the third smallest; p 100
// gives index 4, which is limited to 3 and so yields the maximum. An empty list gives -1, which
// appears as such in the printed line.
double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) (p / 100.0 * (double) v.size()))];
}

void printLatency (const char* what, const std::vector<double>& v)
{
    std::printf ("  %-9s n=%-7zu p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", what, v.size(),
                 percentile (v, 50), percentile (v, 90), percentile (v, 99), percentile (v, 100));
}

bool runRound (int round, int seconds, int connections, const Ids& ids, const juce::MemoryBlock& clip)
{
    Totals totals;
    const auto start = nowMs();
    const auto deadline = start + seconds * 1000.0;
    std::vector<std::unique_ptr<Editor>> editors;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        editors.push_back (std::make_unique<Editor> (i, ids, clip, totals, deadline));
    // The lambda keeps a reference to the vector's element, so editors must not grow or shrink
    // once the first thread has started.
    for (auto& e : editors)
        threads.emplace_back ([&e] { e->run(); });
    for (auto& t : threads)
        t.join();
    // This includes the steps that ran past the deadline and the final draining, and the printed
    // replies per second are based on it.
    const auto elapsedSec = (nowMs() - start) / 1000.0;

    std::printf ("round %d (%s): %d connections, %.1f s\n", round, round == 1 ? "warm-up" : "measured", connections, elapsedSec);
    std::printf ("  requests %ld, replies %ld (%.0f replies/s), notes %ld, loads %ld, renders %ld, effect renders %ld (failed %ld), drops %ld, connect failures %ld\n",
                 totals.requests, totals.replies, (double) totals.replies / elapsedSec, totals.notes, totals.loads,
                 totals.renders, totals.fxRenders, totals.renderFailures, totals.drops, totals.connectFailures);
    printLatency ("hello", totals.helloMs);
    printLatency ("getState", totals.stateMs);
    std::printf ("  replies missing %ld, stray or duplicate replies %ld\n", totals.missing, totals.strays);
    for (const auto& p : totals.problems)
        std::printf ("  ! %s\n", p.c_str());
    // After the joins no other thread touches totals, so it is read without the lock. Only missing
    // and stray replies decide the result of a round; the other figures are printed.
    return totals.missing == 0 && totals.strays == 0;
}
} // namespace

int main (int argc, char** argv)
{
    // A text that is not a number reads as 0 and is raised to the minimum: 5 seconds here, and 1
    // connection below.
    const int seconds = argc > 1 ? std::max (5, std::atoi (argv[1])) : 60;
    const int connections = argc > 2 ? std::clamp (std::atoi (argv[2]), 1, 128) : 128;

    TempHome home;
    // The plug-ins must be in place before the program starts, since its start-up scan is what
    // puts them in the catalogue.
    home.installPlugin (juce::File (vb::fixtures::synthBundle));
    home.installPlugin (juce::File (vb::fixtures::delayBundle));
    BridgeProcess bridge (home.path());
    if (! bridge.startAndWaitUntilServing())
        return std::cout << "the bridge did not start\n", 1;
    // The ids are read from the catalogue next, so the scan has to be over first. The escaped
    // bytes are UTF-8 and need fromUTF8 to compare correctly with the log text.
    if (! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000))
        return std::cout << "the start-up scan did not finish\n", 1;

    Ids ids;
    {
        WsTestClient client;
        client.connect (port, { { "Origin", origin } });
        ids.synth = WireHelpers::pluginIdIn (client, "VB Test Synth");
        ids.delay = WireHelpers::pluginIdIn (client, "VB Test Delay");
        client.close();
    }
    if (ids.synth.isEmpty() || ids.delay.isEmpty())
        return std::cout << "the fixture plug-ins are not in the catalogue\n", 1;
    const auto clip = makeClip();

    bool ok = true;
    // Indexed by the round number, so entries 1 and 2 are the ones filled.
    long afterRound[3] = {};
    for (int round = 1; round <= 2; ++round)
    {
        // runRound() stands to the left of && so that the second round still runs after a failed
        // first one.
        ok = runRound (round, seconds, connections, ids, clip) && ok;
        // Let the closed connections' sessions be released before reading the memory.
        juce::Thread::sleep (5000);
        // The bridge and its plug-in workers together, each shared page counted once.
        auto pids = bridge.workers();
        // Taken before the bridge's own process id joins the list, so that the printed number
        // covers the workers alone.
        const auto workerCount = pids.size();
        pids.push_back (bridge.processId());
        afterRound[round] = ProcessMemory::proportionalKb (pids);
        std::printf ("  memory after round %d (Pss of the bridge and its %d workers): %.1f MB\n", round, (int) workerCount,
                     afterRound[round] / 1024.0);
        if (! bridge.isRunning())
        {
            std::printf ("the bridge is gone\n");
            return 1;
        }
    }
    // Both values are in kB. Going from 204800 to 215040 prints +10.0 MB, +5.0% and a ratio of
    // 1.050.
    const auto growth = afterRound[2] - afterRound[1];
    std::printf ("memory growth from round 1 to round 2: %+.1f MB (%+.1f%%; ratio %.3f)\n", growth / 1024.0,
                 100.0 * (double) growth / (double) afterRound[1], (double) afterRound[2] / (double) afterRound[1]);

    WsTestClient last;
    const bool serving = last.connect (port, { { "Origin", origin } }) && last.sendText (R"({"type":"hello"})")
                         && last.readType ("hello", 10000).isText();
    last.close();
    std::printf ("still serving after the soak: %s\n", serving ? "yes" : "NO");

    const auto status = bridge.stop (SIGTERM, 20000);
    // The value -1 is ruled out before the wait macros interpret the status. A process ended by a
    // signal fails WIFEXITED and so does not count as a normal quit.
    const bool quitCleanly = status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    std::printf ("quit within 20 s with exit code 0: %s\n", quitCleanly ? "yes" : "NO");
    // The log is read after the stop, so a crash during shutdown is found as well.
    const bool crashed = bridge.log().contains ("CRASH!");
    std::printf ("crash report in bridge.log: %s\n", crashed ? "YES" : "no");

    ok = ok && serving && quitCleanly && ! crashed;
    std::printf ("soak: %s\n", ok ? "every check held" : "FAILED");
    return ok ? 0 : 1;
}
