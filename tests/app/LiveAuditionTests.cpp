// Live audition against the real program on a real JACK server (dummy driver): the notes the editor sends
// are recorded off the server's playback ports with jack_capture and measured. The server is the one
// scripts/test.sh started, or one the tests start themselves (JackServer).
#include "BridgeFixture.h"
#include "FixturePaths.h"
#include "JackCapture.h"
#include "JackClock.h"
#include "JackServer.h"
#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
const juce::String scanFinished = juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ");
const juce::String deviceFailed = "Audio device init failed (audition disabled): ";

void sleepUntil (double wallTime)
{
    while (JackClock::now() < wallTime)
        juce::Thread::sleep (juce::jlimit (1, 50, (int) ((wallTime - JackClock::now()) * 1000.0)));
}

double noteHz (int pitch) { return 440.0 * std::pow (2.0, (pitch - 69) / 12.0); }

// The fixture synth's level parameter, at its default.
constexpr double synthLevel = 0.5;

// One stretch of sound in a recording: from the first to the last sample above the threshold, with
// gaps shorter than 50 ms bridged (a sine passes close to zero every half cycle).
struct Sound
{
    double from = 0, to = 0;         // seconds into the recording
    double frequency = 0;            // from the positive-going zero crossings of channel 1
    double amplitude = 0;            // RMS x sqrt 2 over whole cycles of channel 1
    double channelRatio = 0;         // RMS of channel 2 / RMS of channel 1
    double onset = 0, release = 0;   // system-clock times of start and end

    std::string describe() const
    {
        return juce::String::formatted ("%.3f s to %.3f s into the recording: %.2f Hz, amplitude %.4f",
                                        from, to, frequency, amplitude).toStdString();
    }
};

double rms (const float* data, int from, int to)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        sum += (double) data[i] * data[i];
    return to > from ? std::sqrt (sum / (to - from)) : 0.0;
}

std::vector<Sound> findSounds (const JackCapture::Recording& recording, float threshold = 1.0e-4f)
{
    std::vector<Sound> sounds;
    const auto& audio = recording.audio;
    if (audio.getNumChannels() < 2 || recording.sampleRate <= 0)
        return sounds;

    const auto* left = audio.getReadPointer (0);
    const auto* right = audio.getReadPointer (1);
    const int n = audio.getNumSamples();
    const int mergeGap = (int) (recording.sampleRate * 0.05);
    const auto loud = [&] (int i) { return std::abs (left[i]) > threshold || std::abs (right[i]) > threshold; };

    for (int i = 0; i < n; ++i)
    {
        if (! loud (i))
            continue;
        Sound s;
        const int start = i;
        int last = i;
        for (int j = i + 1; j < n && j - last <= mergeGap; ++j)
            if (loud (j))
                last = j;
        const int end = last + 1;
        i = end;

        // Positive-going zero crossings, placed between samples by linear interpolation. The frequency
        // comes from the cycles close to the median length: a period the server skipped or lost under
        // load (an xrun) leaves one odd cycle, which must not move the figure.
        std::vector<double> crossings;
        for (int k = start + 1; k < end; ++k)
            if (left[k - 1] < 0.0f && left[k] >= 0.0f)
                crossings.push_back (k - 1 + left[k - 1] / (double) (left[k - 1] - left[k]));
        if (crossings.size() >= 2)
        {
            std::vector<double> periods;
            for (size_t k = 1; k < crossings.size(); ++k)
                periods.push_back (crossings[k] - crossings[k - 1]);
            auto sorted = periods;
            std::nth_element (sorted.begin(), sorted.begin() + (long) sorted.size() / 2, sorted.end());
            const auto median = sorted[sorted.size() / 2];
            double total = 0;
            int cycles = 0;
            for (const auto p : periods)
            {
                if (std::abs (p - median) < 0.15 * median)
                {
                    total += p;
                    ++cycles;
                }
            }
            s.frequency = cycles * recording.sampleRate / total;

            const int from = (int) std::ceil (crossings.front()), to = (int) std::ceil (crossings.back());
            const auto leftRms = rms (left, from, to);
            s.amplitude = leftRms * std::sqrt (2.0);
            s.channelRatio = leftRms > 0 ? rms (right, from, to) / leftRms : 0.0;
        }
        s.from = start / recording.sampleRate;
        s.to = end / recording.sampleRate;
        s.onset = recording.firstSampleTime + s.from;
        s.release = recording.firstSampleTime + s.to;
        sounds.push_back (s);
    }
    return sounds;
}

std::string describeAll (const std::vector<Sound>& sounds)
{
    std::string text = std::to_string (sounds.size()) + " sound(s)";
    for (const auto& s : sounds)
        text += "\n  " + s.describe();
    return text;
}
}

class LiveAudition : public BridgeFixture
{
protected:
    void SetUp() override
    {
        juce::String problem;
        ASSERT_TRUE (JackServer::ensureRunning (problem)) << problem;
        BridgeFixture::SetUp();
    }

    void prepareHome (TempHome& h) override
    {
        h.installPlugin (juce::File (vb::fixtures::synthBundle));
        h.installPlugin (juce::File (vb::fixtures::fragileBundle));
    }

    /** Connects and waits for the first scan of the plug-in folders. */
    bool connectAfterScan()
    {
        return client.connect (bridgePort) && bridge->waitForLog (scanFinished, 120000);
    }

    /** The catalogue id of the named plug-in; empty if it is not listed. */
    juce::String catalogueId (const juce::String& name) { return pluginIdIn (client, name); }

    /** Connects once the first scan is over and loads the fixture synth; the time as load() gives it. */
    double loadSynthAfterScan (const juce::String& sessionId)
    {
        if (! connectAfterScan())
            return 0;
        const auto synthId = catalogueId ("VB Test Synth");
        return synthId.isNotEmpty() ? load (sessionId, synthId) : 0;
    }

    /** Loads and returns the system-clock time the "loaded" reply arrived; 0 if it did not say ok. */
    double load (const juce::String& sessionId, const juce::String& pluginId)
    {
        client.sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", sessionId }, { "pluginId", pluginId } }));
        const auto reply = juce::JSON::parse (juce::String (client.readType ("loaded", 30000).data));
        if (reply["sessionId"].toString() != sessionId || ! (bool) reply["ok"])
            return 0;
        return JackClock::now();
    }

    /** Sends a note and returns the system-clock time it was sent. */
    double note (bool on, const juce::String& sessionId, int pitch, int velocity = 100)
    {
        const auto sent = JackClock::now();
        client.sendText (WireHelpers::request ({ { "type", on ? "noteOn" : "noteOff" }, { "sessionId", sessionId },
                                 { "pitch", pitch }, { "vel", velocity } }));
        return sent;
    }

    /** True when one of the bridge's outputs (JUCE's client "JUCEJack") feeds system:playback_1. */
    static bool bridgeFeedsPlayback()
    {
        for (const auto& port : JackServer::connectionsOf ("system:playback_1"))
            if (port.startsWith ("JUCEJack:"))
                return true;
        return false;
    }

    juce::File wavFile() const { return home.path().getChildFile ("heard.wav"); }

    /** Server time between two system-clock moments, in seconds: what the recording can show of it. */
    double onServer (double from, double to) const { return serverClock.seconds (from, to); }

    WsTestClient client;
    // The server's own timeline: under load the dummy driver skips the periods it is late for (up to
    // half of them on a busy machine), so the recording holds fewer frames than the system clock shows.
    // Started once the program's device is open (JackClock's header says why).
    JackClock serverClock;
};

// Each note is held for 600 ms with 400 ms between notes. Velocity is clamped to 1..127 (0 still sounds,
// as the quietest note) and the pitch to 0..127, for the note-off as well as the note-on.
TEST_F (LiveAudition, SettledSessionSoundsEachNoteAtItsPitchAndVelocityUntilItsNoteOff)
{
    struct Case { int pitch, velocity, heardPitch, heardVelocity; };
    const Case cases[] = {
        { 69, 100, 69, 100 },    // A4, 440 Hz
        { 81, 127, 81, 127 },    // A5, 880 Hz at full velocity
        { 57, 0, 57, 1 },        // velocity 0 still sounds, as velocity 1
        { 64, 500, 64, 127 },    // velocity above the range
        { 200, 60, 127, 60 },    // pitch above the range: 12543.85 Hz
        { -7, 60, 0, 60 },       // pitch below the range: 8.18 Hz
    };

    const auto loadedAt = loadSynthAfterScan ("s1");
    ASSERT_GT (loadedAt, 0.0) << bridge->log();

    JackCapture capture (wavFile());
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    ASSERT_TRUE (bridgeFeedsPlayback()) << JackServer::listPorts ("-c");
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";

    sleepUntil (loadedAt + 5.5);   // the live player is attached 4 s after the load
    std::vector<std::pair<double, double>> sent;
    for (const auto& c : cases)
    {
        const auto on = note (true, "s1", c.pitch, c.velocity);
        sleepUntil (on + 0.6);
        const auto off = note (false, "s1", c.pitch);
        sent.emplace_back (on, off);
        sleepUntil (off + 0.4);
    }
    sleepUntil (JackClock::now() + 1.5); // under load the audio server's clock falls behind the wall clock
    ASSERT_TRUE (capture.stop());

    const auto recording = capture.read();
    ASSERT_GT (recording.audio.getNumSamples(), 0);
    ASSERT_EQ (recording.sampleRate, 48000.0);
    const auto sounds = findSounds (recording);
    ASSERT_EQ (sounds.size(), std::size (cases)) << describeAll (sounds);

    for (size_t i = 0; i < sounds.size(); ++i)
    {
        const auto& c = cases[i];
        const auto& s = sounds[i];
        SCOPED_TRACE ("pitch " + std::to_string (c.pitch) + " velocity " + std::to_string (c.velocity) + ": " + s.describe());
        const auto hz = noteHz (c.heardPitch);
        EXPECT_NEAR (s.frequency, hz, juce::jmax (2.0, hz * 0.002));
        EXPECT_NEAR (s.amplitude, c.heardVelocity / 127.0 * synthLevel, c.heardVelocity / 127.0 * synthLevel * 0.05 + 1.0e-4);
        EXPECT_NEAR (s.channelRatio, 1.0, 0.02);

        // Heard for about as long as the note was held, both on the server's timeline (the recording's).
        // Loosely: a busy bridge may take a little longer over one message than over the other.
        const auto [on, off] = sent[i];
        const auto held = onServer (on, off);
        EXPECT_GT (s.release - s.onset, 0.5 * held);
        EXPECT_LT (s.release - s.onset, held + 0.3);
        std::printf ("[ figures  ] pitch %d vel %d: %.2f Hz (expected %.2f), amplitude %.4f (expected %.4f), "
                     "heard %.3f s, held %.3f s of server time (sent %.3f s apart)\n",
                     c.pitch, c.velocity, s.frequency, hz, s.amplitude, c.heardVelocity / 127.0 * synthLevel,
                     s.release - s.onset, held, off - on);
    }
}

// The server's period can change while the program plays (jack_bufsize, or another application asking for
// it): the player stays prepared for the period it started with, the device now hands it blocks four times
// as long, and a note must still sound in tune, at its level, for as long as it is held.
TEST_F (LiveAudition, NotesStayInTuneWhenTheDeviceBlockGrowsPastThePreparedBlockSize)
{
    const auto period = JackServer::bufferSize();
    ASSERT_GT (period, 0);
    struct RestorePeriod { int frames; ~RestorePeriod() { JackServer::setBufferSize (frames); } } restore { period };

    const auto loadedAt = loadSynthAfterScan ("s1");
    ASSERT_GT (loadedAt, 0.0) << bridge->log();

    JackCapture capture (wavFile());
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";
    sleepUntil (loadedAt + 5.5);

    struct Played { int period, pitch; double on, off; };
    std::vector<Played> played;
    for (const auto& [frames, pitch] : { std::pair { period, 69 }, std::pair { period * 4, 81 } })
    {
        ASSERT_TRUE (JackServer::setBufferSize (frames)) << frames;
        sleepUntil (JackClock::now() + 0.3);
        const auto on = note (true, "s1", pitch);
        sleepUntil (on + 0.6);
        played.push_back ({ frames, pitch, on, note (false, "s1", pitch) });
        sleepUntil (JackClock::now() + 0.4);
    }
    sleepUntil (JackClock::now() + 1.5); // under load the audio server's clock falls behind the wall clock
    ASSERT_TRUE (capture.stop());

    const auto sounds = findSounds (capture.read());
    ASSERT_EQ (sounds.size(), played.size()) << describeAll (sounds);
    for (size_t i = 0; i < sounds.size(); ++i)
    {
        const auto& s = sounds[i];
        const auto& p = played[i];
        SCOPED_TRACE ("period " + std::to_string (p.period) + ": " + s.describe());
        EXPECT_NEAR (s.frequency, noteHz (p.pitch), 2.0);
        EXPECT_NEAR (s.amplitude, 100 / 127.0 * synthLevel, 0.02);
        const auto held = onServer (p.on, p.off);
        EXPECT_GT (s.release - s.onset, 0.5 * held);
        EXPECT_LT (s.release - s.onset, held + 0.3);
        std::printf ("[ figures  ] period %d: %.2f Hz (expected %.2f), amplitude %.4f, heard %.3f s, held %.3f s of server "
                     "time (sent %.3f s apart)\n", p.period, s.frequency, noteHz (p.pitch), s.amplitude, s.release - s.onset,
                     held, p.off - p.on);
    }
    EXPECT_TRUE (bridge->isRunning());
}

// Notes sent before a session has settled are dropped, not kept for later: the first sound is the first
// note sent after the settle time (4 s, or 9 s for a plug-in by Spectrasonics). Both plug-ins are loaded
// at once; the early notes are held (never released), so any of them played late would still sound at
// the end.
TEST_F (LiveAudition, NotesSentBeforeTheSettleTimeAreNeverHeardAndTheFirstNoteAfterItIs)
{
    struct Case { const char* plugin; const char* session; double settle; int earlyPitch, pitch; };
    const Case cases[] = {
        { "VB Test Synth", "plain", 4.0, 69, 81 },       // 880 Hz after its settle
        { "VB Fragile Synth", "fragile", 9.0, 72, 76 },  // 659.26 Hz after its settle
    };

    ASSERT_TRUE (connectAfterScan()) << bridge->log();
    JackCapture capture (wavFile());
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";

    struct Timeline { double loaded = 0, early = 0, late = 0, on = 0, off = 0; };
    std::vector<Timeline> timelines (std::size (cases));
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto id = catalogueId (cases[i].plugin);
        ASSERT_TRUE (id.isNotEmpty()) << cases[i].plugin;
        timelines[i].loaded = load (cases[i].session, id);
        ASSERT_GT (timelines[i].loaded, 0.0) << cases[i].plugin;
        timelines[i].early = note (true, cases[i].session, cases[i].earlyPitch);
    }

    // Each session: a second held note one second before its settle time, then a one-second note 1.5 s after it.
    enum class Kind { heldLate, on, off };
    struct Step { double at; size_t session; Kind kind; };
    std::vector<Step> steps;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        steps.push_back ({ timelines[i].loaded + cases[i].settle - 1.0, i, Kind::heldLate });
        steps.push_back ({ timelines[i].loaded + cases[i].settle + 1.5, i, Kind::on });
        steps.push_back ({ timelines[i].loaded + cases[i].settle + 2.5, i, Kind::off }); // long enough to survive a lost stretch of recording
    }
    std::sort (steps.begin(), steps.end(), [] (const Step& a, const Step& b) { return a.at < b.at; });
    for (const auto& step : steps)
    {
        sleepUntil (step.at);
        const auto& c = cases[step.session];
        auto& t = timelines[step.session];
        switch (step.kind)
        {
            case Kind::heldLate: t.late = note (true, c.session, c.earlyPitch); break;
            case Kind::on:       t.on = note (true, c.session, c.pitch); break;
            case Kind::off:      t.off = note (false, c.session, c.pitch); break;
        }
    }
    sleepUntil (steps.back().at + 2.0); // under load the audio server's clock falls behind the wall clock
    ASSERT_TRUE (capture.stop());

    const auto recording = capture.read();
    const auto sounds = findSounds (recording);
    ASSERT_EQ (sounds.size(), std::size (cases)) << describeAll (sounds);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& s = sounds[i];
        const auto& t = timelines[i];
        SCOPED_TRACE (std::string (cases[i].plugin) + ": " + s.describe());
        EXPECT_NEAR (s.frequency, noteHz (cases[i].pitch), 3.0) << "only the note sent after the settle time";
        const auto held = onServer (t.on, t.off);
        EXPECT_GT (s.release - s.onset, 0.5 * held);
        EXPECT_LT (s.release - s.onset, held + 0.3);
        std::printf ("[ figures  ] %s: loaded, held notes sent %.2f s and %.2f s after, silent; note %.2f s after the "
                     "load heard at %.2f Hz for %.3f s, held %.3f s of server time (sent %.3f s apart)\n",
                     cases[i].plugin, t.early - t.loaded, t.late - t.loaded, t.on - t.loaded, s.frequency,
                     s.release - s.onset, held, t.off - t.on);
    }
}

class LiveAuditionWithoutPlayer : public LiveAudition
{
protected:
    std::map<std::string, std::string> environment() override { return { { "BRIDGE_NO_PLAYER", "1" } }; }
};

TEST_F (LiveAuditionWithoutPlayer, SessionsLoadButNotesStaySilent)
{
    const auto loadedAt = loadSynthAfterScan ("s1");
    ASSERT_GT (loadedAt, 0.0) << bridge->log();

    JackCapture capture (wavFile());
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    // The device is open and feeds the playback ports: a player, had there been one, would be heard.
    EXPECT_TRUE (bridgeFeedsPlayback()) << JackServer::listPorts ("-c");
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";

    sleepUntil (loadedAt + 5.5);
    const auto on = note (true, "s1", 69);
    sleepUntil (on + 0.6);
    note (false, "s1", 69);
    note (true, "s1", 81);   // held to the end
    sleepUntil (on + 2.5); // a note played by mistake would be in the recording, even when the server lags
    const auto stoppedAt = JackClock::now();
    ASSERT_TRUE (capture.stop());

    const auto recording = capture.read();
    // The clock started after the recording, before the notes: the recording holds every period it saw.
    const auto framesSeen = serverClock.framesAt (stoppedAt);
    EXPECT_GT (framesSeen, serverClock.framesAt (on)) << "the server ran on through the notes";
    EXPECT_GE (recording.audio.getNumSamples(), framesSeen) << "the recording covers the notes";
    EXPECT_EQ (recording.audio.getMagnitude (0, recording.audio.getNumSamples()), 0.0f) << describeAll (findSounds (recording));
    EXPECT_TRUE (bridge->isRunning());
}

class LiveAuditionWithoutJack : public LiveAudition
{
protected:
    // Only the bridge looks for a server under a name no server has; this process keeps its own.
    std::map<std::string, std::string> environment() override
    {
        return { { "JACK_DEFAULT_SERVER", "vb-absent-" + std::to_string (::getpid()) + "-" + std::to_string (juce::Random().nextInt (1000000)) } };
    }
};

TEST_F (LiveAuditionWithoutJack, DeviceFailureIsLoggedWithAReasonAndSessionsStillLoadAndTakeNotes)
{
    ASSERT_TRUE (bridge->waitForLog (deviceFailed, 10000)) << bridge->log();
    const auto reason = bridge->log().fromFirstOccurrenceOf (deviceFailed, false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
    EXPECT_TRUE (reason.isNotEmpty()) << bridge->log();
    std::printf ("[ figures  ] logged reason: \"%s\"\n", reason.toRawUTF8());

    ASSERT_TRUE (connectAfterScan()) << bridge->log();
    const auto synthId = catalogueId ("VB Test Synth");
    ASSERT_TRUE (synthId.isNotEmpty()) << bridge->log();
    const auto loadedAt = load ("s1", synthId);
    ASSERT_GT (loadedAt, 0.0) << bridge->log();

    // Notes before and after the settle time (the player is attached without a device), then an unload.
    note (true, "s1", 69);
    sleepUntil (loadedAt + 5.5);
    for (int pitch : { 60, 64, 67 })
        note (true, "s1", pitch, 0);
    for (int pitch : { 60, 64, 67, 69 })
        note (false, "s1", pitch);

    client.sendText (R"({"type":"unload","sessionId":"s1"})");
    const auto unloaded = juce::JSON::parse (juce::String (client.readType ("unloaded", 10000).data));
    EXPECT_TRUE ((bool) unloaded["ok"]);
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Test Synth (session s1)", 10000)) << bridge->log();

    // Still serving.
    client.sendText (R"({"type":"list"})");
    EXPECT_TRUE (client.readType ("plugins", 5000).isText());
    EXPECT_TRUE (bridge->isRunning());
}

// Measuring live playback (live_bench): with VB_LIVE_TIMING_FILE the bridge writes the audio thread's
// time for each device block there, one line each, as it plays.
class LiveAuditionTimed : public LiveAudition
{
protected:
    std::map<std::string, std::string> environment() override
    {
        return { { "VB_LIVE_TIMING_FILE", timingFile().getFullPathName().toStdString() } };
    }

    juce::File timingFile() const { return home.path().getChildFile ("live-times.txt"); }

    /** The file's whole lines so far. */
    juce::StringArray timingLines() const
    {
        return juce::StringArray::fromLines (timingFile().loadFileAsString().upToLastOccurrenceOf ("\n", false, false));
    }
};

TEST_F (LiveAuditionTimed, EachDeviceBlockWhileASessionPlaysIsOneLineWithItsTime)
{
    const auto loadedAt = loadSynthAfterScan ("s1");
    ASSERT_GT (loadedAt, 0.0) << bridge->log();
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";
    sleepUntil (loadedAt + 5.5);
    note (true, "s1", 69);

    const auto from = JackClock::now();
    const auto before = timingLines();
    sleepUntil (from + 3.0);
    const auto to = JackClock::now();
    const auto after = timingLines();

    // The bridge appends four times a second, so either count may lag its moment by a quarter second.
    const auto period = serverClock.periodFrames();
    ASSERT_GT (period, 0);
    const auto blocks = (double) (serverClock.framesAt (to) - serverClock.framesAt (from)) / period;
    const auto quarterSecond = 48000.0 / 4 / period;
    const auto written = after.size() - before.size();
    EXPECT_GE (written, blocks / 2) << "the server ran " << blocks << " blocks";
    EXPECT_LE (written, blocks + 2 * quarterSecond + 2) << "the server ran " << blocks << " blocks";

    std::vector<double> micros;
    for (int i = before.size(); i < after.size(); ++i)
    {
        EXPECT_TRUE (after[i].containsOnly ("0123456789.")) << after[i];
        micros.push_back (after[i].getDoubleValue());
    }
    ASSERT_FALSE (micros.empty());
    std::sort (micros.begin(), micros.end());
    EXPECT_GT (micros.front(), 0.0);
    EXPECT_LT (micros[micros.size() / 2], period * 1.0e6 / 48000) << "a playing synth takes less than its block";
    note (false, "s1", 69);
}
