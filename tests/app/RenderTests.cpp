// Offline renders over the wire, against the real program: "render" through instruments, "renderFx"
// uploads through effects, the binary frames in both directions, the render worker's queue.
#include "FixtureState.h"
#include "RenderFixture.h"
#include <thread>

namespace
{
constexpr float step = 1.0f / 256.0f;   // the note meter's unit

// What the note meter reads at one sample: left = (note + 1) / 256, right = velocity / 256 per held note,
// both negated on a note-on's own sample.
struct Mark { int sample; float left, right; };
Mark on (int sample, int note, int velocity)    { return { sample, -(float) (note + 1) * step, -(float) velocity * step }; }
Mark held (int sample, int note, int velocity)  { return { sample, (float) (note + 1) * step, (float) velocity * step }; }
Mark silent (int sample)                        { return { sample, 0.0f, 0.0f }; }

std::string renderJson (const std::string& sessionId, const std::string& keys)
{
    return R"({"type":"render","sessionId":")" + sessionId + R"(","requestId":"r")" + (keys.empty() ? "" : "," + keys) + "}";
}
}

class Render : public RenderFixture {};

// Every case renders through the note meter at 120 bpm and 44.1 kHz unless it says otherwise; the marks
// are exact samples. One session serves the whole table (only the first render waits out the settle).
TEST_F (Render, NotesRenderThroughAnInstrumentToTheSample)
{
    struct Case
    {
        const char* name;
        std::string keys;
        const char* error;          // nullptr: rendered
        double sampleRate;
        int frames;                 // exact length of the result
        std::vector<Mark> marks;
    };
    // A controller every 11 samples for 7 s: far more events than one hand-over to a plug-in's process
    // carries (64 KiB), so the renders' runs go in parts; the meter ignores controllers, and the notes
    // among them (one held across a run's end at 131,072) must still land on their samples.
    std::string denseMidi = R"("durationSec":7.5,"tailSec":0,"notes":[{"s":0.1,"d":0.02},{"s":3.62,"d":0.02,"p":70},)"
                            R"({"s":5.94,"d":0.02,"p":80,"v":50},{"s":7,"d":0.02}],"midi":[)";
    for (int i = 0; i < 28000; ++i)
        denseMidi += (i > 0 ? "," : "") + ("{\"t\":" + std::to_string (i * 0.00025) + ",\"cc\":1,\"value\":" + std::to_string (i % 128) + "}");
    denseMidi += "]";

    const Case cases[] = {
        { "controllers dense enough to fill the shared area several times over: notes still land on their samples", denseMidi, nullptr, 44100, 330750,
          { silent (2204), on (2205, 60, 100), held (2206, 60, 100), held (2645, 60, 100), silent (2646),
            silent (79820), on (79821, 70, 100), held (79822, 70, 100), held (80261, 70, 100), silent (80262),
            silent (130976), on (130977, 80, 50), held (131071, 80, 50), held (131072, 80, 50), held (131417, 80, 50), silent (131418),
            silent (154349), on (154350, 60, 100), held (154790, 60, 100), silent (154791), silent (330749) } },
        { "no notes, default tail: silent, stopped after a quarter second of silence from the first block", "", nullptr, 44100, 11264, { silent (0), silent (11263) } },
        { "no notes and no tail", R"("tailSec":0)", "Empty render window", 0, 0, {} },
        { "a note from beat 1 to 1.5", R"("tailSec":0,"notes":[{"p":60,"s":1,"d":0.5,"v":90}])", nullptr, 44100, 33075,
          { silent (22049), on (22050, 60, 90), held (22051, 60, 90), held (33074, 60, 90) } },
        { "a note-off and a note-on of one pitch at the same sample: off first", R"("tailSec":0,"notes":[{"p":64,"s":0,"d":1},{"p":64,"s":1,"d":1}])", nullptr, 44100, 44100,
          { on (0, 64, 100), held (22049, 64, 100), on (22050, 64, 100), held (22051, 64, 100), held (44099, 64, 100) } },
        { "bpm 0 renders at 20 bpm", R"("bpm":0,"tailSec":0,"notes":[{"s":1,"d":1}])", nullptr, 44100, 264600, { silent (132299), on (132300, 60, 100), held (264599, 60, 100) } },
        { "bpm 5000 renders at 999 bpm", R"("bpm":5000,"tailSec":0.01,"notes":[{"s":1,"d":1}])", nullptr, 44100, 5297 + 441,
          { silent (2648), on (2649, 60, 100), held (5296, 60, 100), silent (5297) } },
        { "sample rate 500 renders at 44.1 kHz", R"("sampleRate":500,"durationSec":0.1,"tailSec":0)", nullptr, 44100, 4410, {} },
        { "velocity 0 plays at 1, pitch 200 at 127", R"("tailSec":0,"notes":[{"p":200,"v":0}])", nullptr, 44100, 22050, { on (0, 127, 1), held (1, 127, 1) } },
        { "pitch 61.9 is read as 61", R"("tailSec":0,"notes":[{"p":61.9}])", nullptr, 44100, 22050, { held (1, 61, 100) } },
        { "a note before beat 0 starts at sample 0", R"("tailSec":0,"notes":[{"s":-1,"d":1.5}])", nullptr, 44100, 11025, { on (0, 60, 100), held (11024, 60, 100) } },
        { "a note of length 0 sounds for 5 ms", R"("tailSec":0,"notes":[{"d":0}])", nullptr, 44100, 221, { on (0, 60, 100), held (220, 60, 100) } },
        { "notes given as an object: no notes", R"("durationSec":0.1,"tailSec":0,"notes":{"p":70})", nullptr, 44100, 4410, { silent (0), silent (4409) } },
        { "notes 1 and 2: two notes of defaults", R"("tailSec":0,"notes":[1,2])", nullptr, 44100, 22050, { on (0, 60, 100), held (1, 60, 100), held (22049, 60, 100) } },
        { "numbers that are not finite take their defaults, p and v far out of range are clamped",
          R"("bpm":1e999,"sampleRate":1e999,"durationSec":1e999,"tailSec":-1e999,"notes":[{"p":1e300,"s":1e999,"d":-1e999,"v":-1e300}])",
          nullptr, 44100, 33792, { on (0, 127, 1), held (22049, 127, 1), silent (22050) } },
        { "a window shorter than its notes: events after it never sent", R"("durationSec":0.1,"tailSec":0,"notes":[{"d":10}])", nullptr, 44100, 4410, { held (4409, 60, 100) } },
        { "192 kHz", R"("sampleRate":192000,"durationSec":0.01,"tailSec":0)", nullptr, 192000, 1920, {} },
        { "384 kHz", R"("sampleRate":384000,"durationSec":0.01,"tailSec":0)", nullptr, 384000, 3840, {} },
        { "above 384 kHz", R"("sampleRate":384001,"durationSec":0.01,"tailSec":0)", "Sample rate above 384 kHz", 0, 0, {} },
        { "exactly 30 minutes (at 1001 Hz)", R"("sampleRate":1001,"durationSec":1794,"tailSec":6,"notes":[{"d":100000}])", nullptr, 1001, 1801800,
          { on (0, 60, 100), held (1801799, 60, 100) } },
        { "one sample over 30 minutes", R"("sampleRate":1001,"durationSec":1794.000999000999,"tailSec":6)", "Render longer than 30 minutes", 0, 0, {} },
    };

    loadOk ("meter", "VB Note Meter");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = render (renderJson ("meter", c.keys));
        ASSERT_TRUE (reply.arrived);
        if (c.error != nullptr)
        {
            EXPECT_FALSE (reply.ok()) << reply.describe();
            EXPECT_EQ (reply.error(), c.error);
            EXPECT_EQ (reply.frame.size(), 4 + (size_t) reply.headerLength) << "no payload";
            continue;
        }
        ASSERT_TRUE (reply.ok()) << reply.describe();
        EXPECT_EQ (reply.sampleRate, c.sampleRate);
        EXPECT_EQ (reply.audio.getNumChannels(), 2);
        EXPECT_TRUE (reply.usesFloat && reply.bitsPerSample == 32);
        EXPECT_EQ (reply.frames(), c.frames);
        for (const auto& m : c.marks)
        {
            ASSERT_LT (m.sample, reply.frames());
            EXPECT_EQ (reply.audio.getSample (0, m.sample), m.left) << "left at sample " << m.sample;
            EXPECT_EQ (reply.audio.getSample (1, m.sample), m.right) << "right at sample " << m.sample;
        }
    }

    EXPECT_TRUE (bridge->waitForLog (juce::String::fromUTF8 ("Render failed (meter): Empty render window"), 5000)) << bridge->log();
    EXPECT_TRUE (bridge->log().contains (juce::String::fromUTF8 ("Rendered meter \xe2\x80\x94 14076 KB in "))) << "the 30-minute render: "
        << bridge->log();
}

// The play head an instrument reads during a render: playing, 4/4, the request's tempo, and each block's
// start, advancing by 512.
TEST_F (Render, ThePlayHeadReportsTempoAndEachBlocksPosition)
{
    loadOk ("probe", "VB Play Head Probe");
    const auto reply = render (renderJson ("probe", R"("bpm":90,"sampleRate":48000,"durationSec":0.05,"tailSec":0)"));
    ASSERT_TRUE (reply.ok()) << reply.describe();
    ASSERT_EQ (reply.frames(), 2400);

    for (int block = 0; block * 512 < 2400; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const int first = block * 512;
        const double seconds = first / 48000.0;
        EXPECT_EQ (reply.audio.getSample (0, first), (float) first);
        const auto field = [&] (int f) { return reply.audio.getSample (1, first + f); };
        EXPECT_EQ (field (0), 90.0f);                             // tempo
        EXPECT_EQ (field (1), 1.0f);                              // playing
        EXPECT_NEAR (field (2), seconds * 90.0 / 60.0, 1.0e-5);   // quarter notes
        EXPECT_NEAR (field (3), seconds, 1.0e-6);                 // seconds
        EXPECT_EQ (field (4), 4.0f);
        EXPECT_EQ (field (5), 4.0f);
        EXPECT_EQ (field (6), 1.0f);                              // a position was given
        EXPECT_EQ (field (7), 512.0f);                            // full blocks, also the last one
    }
}

// Uploads through effects: the delay fixture (1000 samples of latency, reported at once or only from
// prepareToPlay on, and two seconds: more than a render leaves room for before it knows the latency), a
// silent one, and Debian's ZamCompX2; in both placements (the render's audio is shared with a worker).
class RenderFx : public InEitherPlacement<RenderFixture> {};
INSTANTIATE_TEST_SUITE_P (Placement, RenderFx, ::testing::Values (true, false), RenderFx::placementName);

TEST_P (RenderFx, UploadsRunThroughEffectsCompensatedForTheirLatency)
{
    loadOk ("delay", "VB Test Delay");
    loadOk ("late", "VB Test Delay", FixtureState::delay (1000, true));
    loadOk ("long", "VB Test Delay", FixtureState::delay (88200));
    loadOk ("silent", "VB Test Delay", FixtureState::delay (0, false, 0.0f));
    loadOk ("zam", "ZamCompX2");

    const auto stereo = noise (2, 10000);
    struct Case
    {
        const char* name;
        const char* session;
        juce::AudioBuffer<float> clip;
        WavHeader format;
        double tailSec;
        int frames;               // exact length of the result
        bool sameAsClip;          // result = the clip (a mono clip on both channels), to the bit, then silence
    };
    const Case cases[] = {
        { "stereo float, latency 1000 reported at once", "delay", stereo, {}, 0.0, 10000, true },
        { "stereo float, latency 1000 reported from prepareToPlay on", "late", stereo, {}, 0.0, 10000, true },
        { "mono 16-bit feeds both channels", "delay", noise (1, 5000, 2), { 1, 1, 44100, 16 }, 0.0, 5000, true },
        { "6 channels: the first two are used", "delay", noise (6, 3000, 3), { 3, 6, 44100, 32 }, 0.0, 3000, true },
        { "48 kHz", "delay", noise (2, 4800, 4), { 3, 2, 48000, 32 }, 0.0, 4800, true },
        { "latency of two seconds, mono", "long", noise (1, 5000, 6), { 3, 1, 44100, 32 }, 0.0, 5000, true },
        { "latency of two seconds, stereo with a tail of 0.1 s", "long", stereo, {}, 0.1, 14410, true },
        { "16 samples", "delay", noise (2, 16, 5), {}, 0.0, 16, true },
        { "tail -1 counts as 0", "delay", stereo, {}, -1.0, 10000, true },
        { "stereo with a tail of 0.1 s: the delay's silence follows the clip", "delay", stereo, {}, 0.1, 14410, true },
        { "one silent second through a silent effect: the silence stop counts from the clip's end", "silent",
          juce::AudioBuffer<float> (2, 44100), {}, 6.0, 55296, false },
        { "ZamCompX2", "zam", stereo, {}, 0.0, 10000, false },
    };

    for (auto c : cases)
    {
        SCOPED_TRACE (c.name);
        if (juce::String (c.name).startsWith ("one silent"))
            c.clip.clear();
        const auto reply = renderFx (c.session, makeWav (c.clip, c.format), c.tailSec);
        ASSERT_TRUE (reply.ok()) << reply.describe();
        EXPECT_EQ (reply.sampleRate, (double) c.format.sampleRate);
        ASSERT_EQ (reply.frames(), c.frames);
        if (! c.sameAsClip)
            continue;
        for (int channel = 0; channel < 2; ++channel)
        {
            const int from = juce::jmin (channel, c.clip.getNumChannels() - 1);
            int differences = 0;
            for (int i = 0; i < c.frames; ++i)
            {
                auto expected = i < c.clip.getNumSamples() ? c.clip.getSample (from, i) : 0.0f;
                if (c.format.bitsPerSample == 16)
                    expected = (float) juce::jlimit (-32768, 32767, (int) std::lround (expected * 32768.0f)) / 32768.0f;
                differences += reply.audio.getSample (channel, i) != expected ? 1 : 0;
            }
            EXPECT_EQ (differences, 0) << "channel " << channel;
        }
    }
}

// The upload's limits and every failure of an effect render; hostile headers cost nothing.
TEST_F (Render, UploadsAreBoundedAndEveryFailureIsAnswered)
{
    loadOk ("delay", "VB Test Delay");

    // 40 minutes of mono 16-bit at 1000 Hz: only the first 30 go through.
    juce::AudioBuffer<float> ramp (1, 40 * 60 * 1000);
    for (int i = 0; i < ramp.getNumSamples(); ++i)
        ramp.setSample (0, i, (float) ((i % 1000) - 500) / 32768.0f);
    {
        const auto reply = renderFx ("delay", makeWav (ramp, { 1, 1, 1000, 16 }));
        ASSERT_TRUE (reply.ok()) << reply.describe();
        ASSERT_EQ (reply.frames(), 30 * 60 * 1000);
        EXPECT_EQ (reply.audio.getSample (1, 1799999), ramp.getSample (0, 1799999));
    }

    const auto header44 = [] (WavHeader h) { juce::AudioBuffer<float> none (h.channels, 0); return makeWav (none, h); };
    auto hugeClaim = header44 ({ 1, 1, 44100, 16, 0xffffffffLL });
    hugeClaim.append (noise (1, 28).getReadPointer (0), 56);   // 100 bytes that claim 4 GB of samples

    static const char id3[] = "ID3\x04\x00\x00\x00\x00\x00\x21 not a wave file at all";
    juce::MemoryBlock notWav (id3, sizeof (id3) - 1);
    struct Case { const char* name; const char* session; juce::MemoryBlock upload; const char* error; int frames; };
    const Case cases[] = {
        { "No such session", "nope", makeWav (noise (2, 100), {}), "No such session", 0 },
        { "empty payload", "delay", {}, "Could not decode the audio", 0 },
        { "not a WAV file", "delay", notWav, "Could not decode the audio", 0 },
        { "15 samples", "delay", makeWav (noise (2, 15), {}), "Clip too short", 0 },
        { "a rate above 384 kHz", "delay", makeWav (noise (2, 100), { 3, 2, 384001, 32 }), "Sample rate above 384 kHz", 0 },
        { "0x8000 channels claimed", "delay", header44 ({ 1, 0x8000, 44100, 16 }), "Could not decode the audio", 0 },
        { "65 channels", "delay", makeWav (noise (65, 100), { 1, 65, 44100, 16 }), "Could not decode the audio", 0 },
        { "4 GB claimed by 100 bytes: what is there is processed", "delay", hugeClaim, nullptr, 28 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = renderFx (c.session, c.upload);
        ASSERT_TRUE (reply.arrived);
        EXPECT_EQ (reply.header["type"].toString(), "render");
        if (c.error == nullptr)
        {
            ASSERT_TRUE (reply.ok()) << reply.describe();
            EXPECT_EQ (reply.frames(), c.frames);
            continue;
        }
        EXPECT_FALSE (reply.ok());
        EXPECT_EQ (reply.error(), c.error);
        EXPECT_EQ (reply.frame.size(), 4 + (size_t) reply.headerLength);
    }

    const auto log = bridge->log();
    EXPECT_TRUE (log.contains ("recv: renderFx delay (0 KB)")) << log;
    EXPECT_TRUE (log.contains ("Fx processing failed (nope): No such session")) << log;
    EXPECT_TRUE (log.contains (juce::String::fromUTF8 ("Processed delay \xe2\x80\x94 14062 KB in "))) << log;

    // The bridge never held more than a few hundred megabytes (the 4 GB claim allocated nothing).
    const auto status = juce::File ("/proc/" + juce::String (bridge->processId()) + "/status").loadFileAsString();
    const auto peakKb = status.fromFirstOccurrenceOf ("VmHWM:", false, false).trim().getLargeIntValue();
    EXPECT_LT (peakKb, 600 * 1024) << status;
}

// Frames that are not a proper "renderFx" upload leave no trace: no reply, no log line.
TEST_F (Render, MalformedFramesAreIgnoredAndRepliesFollowTheFrameLayout)
{
    const auto before = bridge->log().length();
    const std::string header = R"({"type":"renderFx","sessionId":"x"})";
    std::string beyond = binaryFrame (header, "", 0);
    beyond[0] = (char) (header.size() + 1);                    // one byte more header than the frame holds
    std::string wrapping = binaryFrame (header, "RIFF", 4);
    for (int i = 0; i < 4; ++i)
        wrapping[(size_t) i] = (char) 0xff;                    // 2^32 - 1: plus 4 wraps in 32 bits
    const std::string frames[] = {
        std::string ("\x04\x00\x00\x00{}x", 7),                // 7 bytes
        beyond,
        wrapping,
        binaryFrame ("{not json", "RIFF", 4),
        binaryFrame (R"({"type":"render","sessionId":"x"})", "RIFF", 4),
        binaryFrame (R"(["renderFx"])", "RIFF", 4),
        binaryFrame (R"({"type":"renderfx","sessionId":"x"})", "RIFF", 4),
    };
    for (const auto& frame : frames)
        ASSERT_TRUE (client.sendBinary (frame));

    client.sendText (R"({"type":"hello"})");
    const auto next = client.read (10000);
    EXPECT_TRUE (next.isText() && next.type() == "hello") << "kind " << next.kind << ": " << next.data.substr (0, 100);
    EXPECT_EQ (client.read (1000).kind, WsTestClient::Frame::timedOut);
    const auto log = bridge->log().substring (before);
    EXPECT_FALSE (log.contains ("renderFx")) << log;
    EXPECT_FALSE (log.contains ("failed")) << log;

    // Sent as a text frame, "renderFx" is an unknown type.
    client.sendText (R"({"type":"renderFx","sessionId":"x"})");
    const auto error = parse (client.readType ("error", 5000));
    EXPECT_EQ (error["message"].toString(), "unknown message type: renderFx");

    // A reply to "render" with only a session id: keys in their order; the failure has no payload. Its
    // request id is padded so that the header is 300 bytes long: the frame starts 2C 01 00 00. The
    // render's time is its own ("renderMs": 0 on a quiet machine); a slow run may take several ms, and a
    // longer number lengthens the header by its extra digits.
    const auto probe = render (R"({"type":"render","sessionId":"nope"})");
    ASSERT_TRUE (probe.arrived);
    const auto ms = [] (const Reply& reply) { return juce::String ((int) reply.header["renderMs"]); };
    EXPECT_EQ (probe.headerText.replace ("\"renderMs\": " + ms (probe) + ",", "\"renderMs\": 0,"),
               R"({"type": "render", "requestId": "", "sessionId": "nope", "ok": false, "renderMs": 0, "error": "No such session"})");
    EXPECT_EQ (probe.frame.size(), 4 + (size_t) probe.headerLength);
    const auto padding = std::string ((size_t) (300 - (int) probe.headerLength + ms (probe).length() - 1), 'x');
    const auto padded = render (R"({"type":"render","sessionId":"nope","requestId":")" + padding + R"("})");
    const auto length = 300 + ms (padded).length() - 1;
    ASSERT_EQ (padded.frame.size(), (size_t) length + 4u) << padded.describe();
    const char prefix[] = { (char) (length & 0xff), (char) (length >> 8), 0, 0 };
    EXPECT_EQ (padded.frame.substr (0, 4), std::string (prefix, 4)) << "2C 01 00 00 when renderMs is one digit";
    EXPECT_EQ (padded.header["requestId"].toString(), juce::String (padding));
    EXPECT_TRUE (bridge->waitForLog ("Render failed (nope): No such session", 5000)) << bridge->log();
}

// Two editors render at once: the second render starts when the first has ended, and each editor gets
// its own frame only. An unload during the settle wait answers "Session is unloading".
TEST_F (Render, RendersQueueOneAfterAnotherAndAnUnloadDuringTheSettleWaitIsAnswered)
{
    loadOk ("queued", "VB Note Meter");
    WsTestClient second;
    ASSERT_TRUE (second.connect (bridgePort));

    // A long first render (a held note keeps the silence stop away), then a short second one.
    client.sendText (R"({"type":"render","sessionId":"queued","requestId":"first","sampleRate":8000,"durationSec":900,"tailSec":0,"notes":[{"d":10000}]})");
    juce::Thread::sleep (200);
    second.sendText (R"({"type":"render","sessionId":"queued","requestId":"second","durationSec":0.1,"tailSec":0})");

    const auto first = readReply (client);
    const auto next = readReply (second);
    ASSERT_TRUE (first.ok() && next.ok()) << first.describe() << " / " << next.describe();
    EXPECT_EQ (first.header["requestId"].toString(), "first");
    EXPECT_EQ (next.header["requestId"].toString(), "second");
    EXPECT_EQ (first.frames(), 900 * 8000);
    EXPECT_EQ (next.frames(), 4410);
    EXPECT_EQ (client.read (1000).kind, WsTestClient::Frame::timedOut) << "one frame each";
    EXPECT_EQ (second.read (500).kind, WsTestClient::Frame::timedOut) << "one frame each";
    const auto log = bridge->log();
    EXPECT_LT (log.indexOf ("Rendered queued"), log.lastIndexOf ("Rendered queued"));
    std::printf ("[ figures  ] first render %d ms, second %d ms (its own time, not its wait)\n",
                 (int) first.header["renderMs"], (int) next.header["renderMs"]);

    // Loaded just now: the render waits out the settle time, and the unload comes during that wait.
    loadOk ("fresh", "VB Note Meter");
    client.sendText (R"({"type":"render","sessionId":"fresh","requestId":"u","durationSec":0.1})");
    juce::Thread::sleep (500);
    client.sendText (R"({"type":"unload","sessionId":"fresh"})");
    const auto unloading = readReply (client, 15000);
    ASSERT_TRUE (unloading.arrived);
    EXPECT_FALSE (unloading.ok());
    EXPECT_EQ (unloading.error(), "Session is unloading");
    EXPECT_GE ((int) unloading.header["renderMs"], 3000) << "answered after the settle wait";
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Note Meter (session fresh)", 10000)) << bridge->log();
}

// Each session's plug-in has a process of its own, so renders of different sessions run at once (one per
// core): a short render of one session is not held up by a long one of another, and each editor gets
// exactly its own frame.
TEST_F (Render, RendersOfDifferentSessionsRunAtTheSameTime)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: renders take turns";
    loadOk ("long", "VB Note Meter");
    loadOk ("short", "VB Note Meter");
    WsTestClient second;
    ASSERT_TRUE (second.connect (bridgePort));

    client.sendText (R"({"type":"render","sessionId":"long","requestId":"long","sampleRate":8000,"durationSec":1800,"tailSec":0,"notes":[{"d":10000}]})");
    juce::Thread::sleep (200);
    const auto shortSent = juce::Time::getMillisecondCounterHiRes();
    second.sendText (R"({"type":"render","sessionId":"short","requestId":"short","durationSec":0.1,"tailSec":0})");

    const auto quick = readReply (second);
    const auto shortAnswered = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (quick.ok()) << quick.describe();
    EXPECT_EQ (quick.header["requestId"].toString(), "short");
    EXPECT_EQ (quick.frames(), 4410);
    EXPECT_EQ (client.read (0).kind, WsTestClient::Frame::timedOut) << "the long render is still running";

    const auto slow = readReply (client, 120000);
    ASSERT_TRUE (slow.ok()) << slow.describe();
    EXPECT_EQ (slow.header["requestId"].toString(), "long");
    EXPECT_EQ (slow.frames(), 1800 * 8000);
    EXPECT_EQ (second.read (500).kind, WsTestClient::Frame::timedOut) << "one frame each";
    std::printf ("[ figures  ] short render answered %.0f ms after it was sent, while the long one took %d ms\n",
                 shortAnswered - shortSent, (int) slow.header["renderMs"]);
}

// Effect renders wait out a session's settle time from its load: 4 s, and 9 s for a plug-in with the
// fragile-engine protocol (any plug-in takes an upload, an instrument too).
TEST_F (Render, EffectRendersWaitOutTheSettleTimeOfTheirSession)
{
    const auto delayId = pluginId ("VB Test Delay"), fragileId = pluginId ("VB Fragile Synth");
    ASSERT_TRUE ((bool) load ("plain", delayId)["ok"]);
    const auto plainLoaded = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE ((bool) load ("fragile", fragileId)["ok"]);
    const auto fragileLoaded = juce::Time::getMillisecondCounterHiRes();

    const auto clip = makeWav (noise (2, 1000), {});
    const auto plain = renderFx ("plain", clip);
    const auto plainDone = juce::Time::getMillisecondCounterHiRes();
    const auto fragile = renderFx ("fragile", clip);
    const auto fragileDone = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (plain.ok() && fragile.ok()) << plain.describe() << " / " << fragile.describe();

    // Timed from the "loaded" replies, which leave a little after the sessions were made.
    EXPECT_GE (plainDone - plainLoaded, 3500.0);
    EXPECT_LT (plainDone - plainLoaded, 8000.0);
    EXPECT_GE (fragileDone - fragileLoaded, 8500.0);
    std::printf ("[ figures  ] answered %.0f ms after the load (plain), %.0f ms (fragile)\n",
                 plainDone - plainLoaded, fragileDone - fragileLoaded);
}
