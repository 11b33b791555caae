// MIDI controllers, pitch bend, pressure and program changes over the wire: the "midi" list of a render and
// the live "midi" message, against the real program with the parameter fixture's MIDI mapping.
#include "ParameterFixture.h"

INSTANTIATE_TEST_SUITE_P (Placement, EitherPlacement, ::testing::Values (true, false), EitherPlacement::placementName);

TEST_P (EitherPlacement, ControllersThePlugInMapsTakeEffectAtTheirOwnSample)
{
    loadOk ("p", "VB Param Fixture");
    const auto gain = idOf (getParams ("p"), "Gain");

    // Unsorted, mid-block positions, with events the fixture does not map (controller 7 on channel 2, a
    // program change), events left out (times and values that are not finite), a negative time (at 0) and
    // an out-of-range value (clamped). A ramp on Gain cuts the blocks into pieces as well.
    const auto at = [] (int sample) { return juce::String (sample / 44100.0, 12).toStdString(); };
    const auto reply = renderJson (
        "\"durationSec\": 0.1, \"tailSec\": 0, \"midi\": ["
        "{\"t\": " + at (2000) + ", \"cc\": 7, \"value\": 127},"
        "{\"t\": " + at (700) + ", \"cc\": 7, \"value\": 64},"
        "{\"t\": -1, \"cc\": 7, \"value\": 0},"
        "{\"t\": " + at (1500) + ", \"cc\": 7, \"value\": 5, \"channel\": 2},"
        "{\"t\": " + at (1600) + ", \"program\": 3},"
        "{\"t\": " + at (3001) + ", \"pitchBend\": 0},"
        "{\"t\": " + at (3500) + ", \"pressure\": 100},"
        "{\"t\": 1e999, \"cc\": 7, \"value\": 30},"
        "{\"t\": " + at (3700) + ", \"cc\": 7, \"value\": 1e999},"
        "{\"t\": " + at (4000) + ", \"cc\": 7, \"value\": 500}],"
        "\"automation\": [{\"id\": " + std::to_string (gain) + ", \"points\": [{\"t\": 0, \"v\": 0}, {\"t\": 0.1, \"v\": 1}]}]");
    ASSERT_TRUE (reply.ok()) << reply.describe();
    ASSERT_EQ (reply.frames(), 4410);

    // From each position on, the value the event stands for: controllers and pressure n / 127, pitch bend
    // (bend + 8192) / 16383.
    const std::vector<std::pair<int, float>> expected { { 0, 0.0f }, { 700, 64.0f / 127.0f }, { 2000, 1.0f },
                                                        { 3001, 8192.0f / 16383.0f }, { 3500, 100.0f / 127.0f },
                                                        { 4000, 1.0f } };
    int mismatches = 0;
    for (int i = 0; i < reply.frames() && mismatches < 5; ++i)
    {
        float want = 0.0f;
        for (const auto& [from, value] : expected)
            if (i >= from)
                want = value;
        for (int channel = 0; channel < 2; ++channel)
            if (std::abs (reply.audio.getSample (channel, i) - want) > 1.0e-6f)
            {
                ++mismatches;
                ADD_FAILURE() << "sample " << i << " channel " << channel << ": " << reply.audio.getSample (channel, i)
                              << ", expected " << want;
            }
    }
}

TEST_P (EitherPlacement, ALiveControllerReachesThePlugInAndComesBackAsParamChanged)
{
    loadOk ("p", "VB Param Fixture");
    const auto value = idOf (getParams ("p"), "Value");

    // Events before the live player is attached (4 s after the load) are dropped, like notes: sent until one lands.
    WsTestClient::Frame frame;
    for (int attempt = 0; attempt < 20 && ! frame.isText(); ++attempt)
    {
        client.sendText (R"({"type": "midi", "sessionId": "p", "cc": 7, "value": 127})");
        frame = client.readType ("paramChanged", 1000);
    }
    const auto changed = parse (frame);
    ASSERT_TRUE (changed["changes"].isArray()) << line (changed);
    const auto& changes = *changed["changes"].getArray();
    ASSERT_FALSE (changes.isEmpty());
    EXPECT_EQ ((juce::int64) changes.getLast()["id"], value) << line (changed);
    EXPECT_EQ ((double) changes.getLast()["value"], 1.0) << line (changed);
    EXPECT_EQ ((double) named (getParams ("p"), "Value")["value"], 1.0);
}

TEST_P (EitherPlacement, HostileMidiEventsAreRefusedWithTheirPlaceAndAReason)
{
    loadOk ("p", "VB Param Fixture");

    const std::string needsOne = R"(a MIDI event needs exactly one of "cc", "pitchBend", "pressure" or "program")";
    struct Case { std::string midi; std::string error; };
    const std::vector<Case> cases {
        { R"([{"t": 0, "cc": 128, "value": 1}])", R"(MIDI event 0: "cc" must be a controller number from 0 to 127)" },
        { R"([{"t": 0, "cc": -1, "value": 1}])", R"(MIDI event 0: "cc" must be a controller number from 0 to 127)" },
        { R"([{"t": 0, "cc": 1, "value": 1}, {"t": 0}])", "MIDI event 1: " + needsOne },
        { R"([{"t": 0, "cc": 1, "value": 1, "pitchBend": 3}])", "MIDI event 0: " + needsOne },
        { R"([{"t": 0, "cc": 1}])", R"(MIDI event 0: "cc" needs a "value" from 0 to 127)" },
        { R"([{"t": 0, "cc": "seven", "value": 1}])", R"(MIDI event 0: "cc" must be a number)" },
        { R"([{"t": 0, "cc": 1, "value": true}])", R"(MIDI event 0: "value" must be a number)" },
        { R"([{"t": 0, "program": 128}])", R"(MIDI event 0: "program" must be a program number from 0 to 127)" },
        { R"([{"t": 0, "pressure": 1, "channel": 17}])", R"(MIDI event 0: "channel" must be a MIDI channel from 1 to 16)" },
        { R"([{"t": 0, "pressure": 1, "channel": 0}])", R"(MIDI event 0: "channel" must be a MIDI channel from 1 to 16)" },
        { R"([{"pitchBend": 1}])", R"(MIDI event 0: "t" must be a number)" },
        { R"([7])", "MIDI event 0: a MIDI event must be an object" },
    };
    for (const auto& c : cases)
    {
        const auto reply = renderJson ("\"durationSec\": 0.05, \"midi\": " + c.midi);
        EXPECT_FALSE (reply.ok()) << c.midi;
        EXPECT_EQ (reply.error().toStdString(), c.error) << c.midi;
    }

    // Live, a refused event is answered (a played one is not); the session goes on working.
    client.sendText (R"({"type": "midi", "sessionId": "p", "cc": 300, "value": 1})");
    EXPECT_EQ (client.readType ("midi", 10000).data,
               R"({"type": "midi", "sessionId": "p", "ok": false, "error": "\"cc\" must be a controller number from 0 to 127"})");
    client.sendText (R"({"type": "midi", "sessionId": "p", "pitchBend": 1e999})");
    client.sendText (R"({"type": "midi", "sessionId": "nobody", "pressure": 5})");
    const auto after = renderJson ("\"durationSec\": 0.05, \"tailSec\": 0, \"midi\": \"none\"");
    EXPECT_TRUE (after.ok()) << after.describe();
}
