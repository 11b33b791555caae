// A "setParam" heard in live playback: the parameter fixture plays on the real JACK server (dummy driver)
// like every settled session, effects too (fed silence), and its output is its "Value" parameter. A set
// must be in the output within one block of its reply. The playback ports are recorded with jack_capture;
// JackClock listens to the program's output as well and places each period of it on the system clock.
// With the plug-in in a worker process and in the bridge's own.
#include "JackCapture.h"
#include "JackClock.h"
#include "JackServer.h"
#include "ParameterFixture.h"

namespace
{
/** Where a run of frames or periods first holds a new value, after an older one. */
struct Change
{
    int at = -1;          // the first that holds the new value; -1 if none does
    int quietFrom = -1;   // where the silence just before it began (a live block the worker was late with
                          // is silence, and may have held the value already); at when there is none
    int other = -1;       // the first that held neither value nor silence, if one came first
};

/** From `from` (which holds `before`) to the first index below `end` that holds `after`: each one in
    between must hold `before` or silence. */
Change findChange (int from, int end, float before, float after, const std::function<bool (int, float)>& holds)
{
    Change change;
    for (int i = from, quiet = -1; i < end; ++i)
    {
        if (holds (i, after))
        {
            change.at = i;
            change.quietFrom = quiet >= 0 ? quiet : i;
            return change;
        }
        if (holds (i, 0.0f))
        {
            quiet = quiet >= 0 ? quiet : i;
            continue;
        }
        if (! holds (i, before))
        {
            change.other = i;
            return change;
        }
        quiet = -1;
    }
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
// the processor between two device blocks before it replies, so the value is in the first block the
// bridge starts after the reply. The clock is called after the bridge in every period: the first period
// whose call came after the set was sent is the earliest that can hold it, and the one after the first
// period whose call came after the reply the latest (the bridge may have run that first one just before
// the reply came).
TEST_P (LiveParameters, ASetIsHeardWithinOneBlockOfItsReply)
{
    struct Case { const char* how; std::string keys; float heard; };
    const Case cases[] = {
        { "by value", "\"value\": 0.75", 0.75f },
        { "by text", "\"text\": \"0.5\"", 0.5f },
    };
    loadOk ("p", "VB Param Fixture");
    const auto loadedAt = JackClock::now();
    const auto value = idOf (getParams ("p"), "Value");

    JackCapture capture (home.path().getChildFile ("heard.wav"));
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    JackClock serverClock;
    ASSERT_TRUE (serverClock.start()) << "no JACK client for the server's clock";
    ASSERT_TRUE (serverClock.listenTo ("JUCEJack:out_1")) << JackServer::listPorts ("-c");
    const auto period = serverClock.periodFrames();
    ASSERT_GT (period, 0);
    juce::Thread::sleep (juce::jmax (0, (int) ((loadedAt + 5.5 - JackClock::now()) * 1000.0)));   // attached 4 s after the load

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
    const auto periodsHeard = (int) (serverClock.framesAt (JackClock::now()) / period);

    // What was heard on both playback ports, frame by frame (jack_capture scales by 32767, JUCE's reader
    // by 32768: a step and a half of 16 bits apart is the same value), and what the clock heard on the
    // program's first output, period by period (floats, as played).
    const auto recording = capture.read();
    const auto& audio = recording.audio;
    ASSERT_EQ (audio.getNumChannels(), 2);
    const auto inRecording = [&] (int frame, float v)
    {
        constexpr auto step = 1.5f / 32768.0f;
        return std::abs (audio.getSample (0, frame) - v) < step && std::abs (audio.getSample (1, frame) - v) < step;
    };
    const auto onClock = [&] (int periodIndex, float v) { return serverClock.inputAt ((juce::int64) periodIndex * period) == v; };
    const auto describe = [&] (int frame)
    {
        return frame < 0 ? std::string ("the recording ends first")
                         : juce::String::formatted ("frame %d holds %.6f / %.6f", frame, audio.getSample (0, frame),
                                                    audio.getSample (1, frame)).toStdString();
    };

    // Silence until the player is attached, then the default.
    auto heard = findChange (0, audio.getNumSamples(), 0.0f, 0.25f, inRecording);
    ASSERT_GE (heard.at, 0) << "the default was never heard: " << describe (heard.other);
    auto before = 0.25f;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.how);
        heard = findChange (heard.at, audio.getNumSamples(), before, c.heard, inRecording);
        ASSERT_GE (heard.at, 0) << "from " << before << " to " << c.heard << ": " << describe (heard.other);
        EXPECT_EQ (heard.at % period, 0) << "a whole block holds the new value (the recording starts with a period)";

        // On the server's timeline: the first periods after the set was sent and after its reply came,
        // and the first period the clock heard the value in (or the silence just before it).
        const auto afterSend = serverClock.framesAt (sent[i].at), afterReply = serverClock.framesAt (sent[i].answered);
        const auto onServer = findChange ((int) (afterSend / period) - 1, periodsHeard, before, c.heard, onClock);
        ASSERT_GE (onServer.at, 0) << (onServer.other < 0 ? std::string ("the clock never heard it")
                                                          : "period " + std::to_string (onServer.other) + " held "
                                                                + std::to_string (serverClock.inputAt ((juce::int64) onServer.other * period)));
        const auto heardAt = (juce::int64) onServer.at * period, quietAt = (juce::int64) onServer.quietFrom * period;
        EXPECT_GE (heardAt, afterSend) << "heard before it was sent";
        EXPECT_LE (quietAt, afterReply + period) << "heard " << (quietAt - afterReply) << " frames after the first period after the reply";
        std::printf ("[ figures  ] %s: the first periods after the set and after its reply (%.1f ms later) at server frames "
                     "%lld and %lld; heard from %lld (%+lld)%s\n",
                     c.how, (sent[i].answered - sent[i].at) * 1000.0, (long long) afterSend, (long long) afterReply,
                     (long long) heardAt, (long long) (heardAt - afterReply),
                     quietAt < heardAt ? ", after silent periods from a late worker" : "");
        before = c.heard;
    }

    // The last value holds to the end.
    const auto end = findChange (heard.at, audio.getNumSamples(), before, -1.0f, inRecording);
    EXPECT_LT (end.other, 0) << describe (end.other);
}
