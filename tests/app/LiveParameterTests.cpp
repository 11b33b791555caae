// A "setParam" heard in live playback: the parameter fixture plays on the real JACK server (dummy driver)
// like every settled session, effects too (fed silence), and its output is its "Value" parameter. A set
// must be in the output within one block of its reply. The playback ports are recorded with jack_capture
// and the recording placed on the server's timeline with JackClock, with the plug-in in a worker process
// and in the bridge's own.
#include "JackCapture.h"
#include "JackClock.h"
#include "JackServer.h"
#include "ParameterFixture.h"

namespace
{
/** Where a recording first holds a new value on both channels, after holding an older one. */
struct Change
{
    int heard = -1;       // the first frame of the new value; -1 if something else came first
    int quietFrom = -1;   // where the silence just before it began (a live block the worker was late
                          // with is silence, and may have held the value already); heard when none
    int silent = 0;       // silent frames since the older value was first heard
    juce::String problem; // what came instead, when heard is -1
};

/** From frame `from`, which holds `before`, to the first frame that holds `after`: every frame in between
    must hold `before` or be silent. Values compare to half a step of the recording's 16 bits. */
Change findChange (const juce::AudioBuffer<float>& audio, int from, float before, float after)
{
    const auto holds = [&] (int i, float v)
    {
        return std::abs (audio.getSample (0, i) - v) < 1.0f / 65536.0f && std::abs (audio.getSample (1, i) - v) < 1.0f / 65536.0f;
    };
    Change change;
    for (int i = from, quiet = -1; i < audio.getNumSamples(); ++i)
    {
        if (holds (i, after))
        {
            change.heard = i;
            change.quietFrom = quiet >= 0 ? quiet : i;
            return change;
        }
        if (holds (i, 0.0f))
        {
            ++change.silent;
            quiet = quiet >= 0 ? quiet : i;
            continue;
        }
        if (! holds (i, before))
        {
            change.problem = juce::String::formatted ("frame %d holds %.6f / %.6f", i, audio.getSample (0, i), audio.getSample (1, i));
            return change;
        }
        quiet = -1;
    }
    change.problem = "the recording ends first";
    return change;
}
} // namespace

class LiveParameters : public EitherPlacement
{
protected:
    void SetUp() override
    {
        juce::String problem;
        ASSERT_TRUE (JackServer::ensureRunning (problem)) << problem;
        EitherPlacement::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P (Placement, LiveParameters, ::testing::Values (true, false), EitherPlacement::placementName);

// From the default (0.25) to each row's value in turn, half a second apart. The bridge hands the set to
// the processor between two device blocks before it replies, so the block the server runs after the
// reply holds it, or the one after that when the bridge's part of that period had already run (JackClock
// notes its own part of each period, which may come after the bridge's).
TEST_P (LiveParameters, ASetIsHeardWithinOneBlockOfItsReply)
{
    struct Case { const char* how; std::string keys; float heard; };
    const Case cases[] = {
        { "by value", "\"value\": 0.75", 0.75f },
        { "by text", "\"text\": \"0.5\"", 0.5f },
    };
    const auto period = JackServer::bufferSize();
    ASSERT_GT (period, 0);

    loadOk ("p", "VB Param Fixture");
    const auto loadedAt = JackClock::now();
    const auto value = idOf (getParams ("p"), "Value");

    // The clock before the recording, so that the recording's first frame is on the clock's timeline.
    JackClock serverClock;
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";
    JackCapture capture (home.path().getChildFile ("heard.wav"));
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    juce::Thread::sleep (juce::jmax (0, (int) ((loadedAt + 5.0 - JackClock::now()) * 1000.0)));   // attached 4 s after the load

    struct Sent { double at, answered; };
    std::vector<Sent> sent;
    for (const auto& c : cases)
    {
        const auto at = JackClock::now();
        const auto reply = setParamJson ("p", "\"id\": " + std::to_string (value) + ", " + c.keys);
        sent.push_back ({ at, JackClock::now() });
        ASSERT_TRUE ((bool) reply["ok"]) << c.how << ": " << line (reply);
        ASSERT_EQ ((double) reply["value"], (double) c.heard) << c.how << ": " << line (reply);
        juce::Thread::sleep (500);
    }
    juce::Thread::sleep (1500);   // under load the audio server's clock falls behind the wall clock
    ASSERT_TRUE (capture.stop());

    const auto recording = capture.read();
    const auto& audio = recording.audio;
    ASSERT_EQ (audio.getNumChannels(), 2);
    ASSERT_EQ (recording.sampleRate, 48000.0);
    const auto firstFrame = serverClock.framesAt (recording.firstSampleTime);   // the recording's frame 0 on the server

    // Silence until the player is attached, then the default.
    auto change = findChange (audio, 0, 0.0f, 0.25f);
    ASSERT_GE (change.heard, 0) << "the default was never heard: " << change.problem;
    auto before = 0.25f;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.how);
        change = findChange (audio, change.heard, before, c.heard);
        ASSERT_GE (change.heard, 0) << "from " << before << " to " << c.heard << ": " << change.problem;
        before = c.heard;

        // On the server's timeline: the frames the periods began with when the set was sent and when its
        // reply came, and the value's first frame.
        const auto sentAt = serverClock.framesAt (sent[i].at), answeredAt = serverClock.framesAt (sent[i].answered);
        const auto heardAt = firstFrame + change.heard, quietAt = firstFrame + change.quietFrom;
        EXPECT_EQ (change.heard % period, 0) << "a whole block holds the new value";
        EXPECT_GE (heardAt, sentAt - period) << "heard before it was sent";
        EXPECT_LE (quietAt, answeredAt + period) << "heard " << (quietAt - answeredAt) << " frames after the reply's period began";
        std::printf ("[ figures  ] %s: sent at server frame %lld, answered at %lld (%.1f ms later), heard from %lld "
                     "(%+lld frames from the reply's period; %d silent frames since the value before)\n",
                     c.how, (long long) sentAt, (long long) answeredAt, (sent[i].answered - sent[i].at) * 1000.0,
                     (long long) heardAt, (long long) (heardAt - answeredAt), change.silent);
    }

    // The last value holds to the end.
    const auto end = findChange (audio, change.heard, before, -1.0f);
    EXPECT_EQ (end.problem, "the recording ends first");
}
