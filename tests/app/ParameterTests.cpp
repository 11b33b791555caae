// Parameters over the wire: "getParams", "setParam", and the plug-in's own changes as "paramChanged", against
// the real program with our parameter fixtures (VB Param Fixture, VB Raw Params with its own edit controller,
// VB Many Params) and Debian's zam effects.
#include "DesktopDriver.h"
#include "ParameterFixture.h"


TEST_F (Parameters, TheFixtureIsListedExactlyInItsOwnOrder)
{
    loadOk ("p", "VB Param Fixture");
    const auto entries = listed ("p", 8);

    // A JUCE-built plug-in keeps its edit controller to JUCE, so there is no short name and only the two
    // flags JUCE passes on; ids are VST3 ids, and every value comes with the plug-in's own text. Step
    // counts are as declared: JUCE declares an integer parameter ("Mode", 0..4) continuous, and only
    // choices and toggles stepped.
    const juce::StringArray expectedWithoutIds {
        R"({"index": 0, "name": "Value", "units": "", "default": 0.25, "stepCount": 0, "flags": {"automatable": true, "bypass": false}, "value": 0.25, "text": "0.2500000"})",
        R"({"index": 1, "name": "Gain", "units": "dB", "default": 0.8333333000000001, "stepCount": 0, "flags": {"automatable": true, "bypass": false}, "value": 0.8333333000000001, "text": "0.0000000"})",
        R"({"index": 2, "name": "Mode", "units": "", "default": 0.5, "stepCount": 0, "flags": {"automatable": true, "bypass": false}, "value": 0.5, "text": "2"})",
        R"({"index": 3, "name": "Shape", "units": "", "default": 0.5, "stepCount": 2, "flags": {"automatable": true, "bypass": false}, "value": 0.5, "text": "Square"})",
        R"({"index": 4, "name": "Enabled", "units": "", "default": 1.0, "stepCount": 1, "flags": {"automatable": true, "bypass": false}, "value": 1.0, "text": "On"})",
        R"({"index": 5, "name": "Meter", "units": "", "default": 0.0, "stepCount": 0, "flags": {"automatable": false, "bypass": false}, "value": 0.0, "text": "0.0000000"})",
        R"({"index": 6, "name": "Level #2 \u00dcber \u2014 \u03b1\u03b2", "units": "", "default": 0.5, "stepCount": 0, "flags": {"automatable": true, "bypass": false}, "value": 0.5, "text": "0.5000000"})",
        R"({"index": 7, "name": "Bypass", "units": "", "default": 0.0, "stepCount": 1, "flags": {"automatable": true, "bypass": true}, "value": 0.0, "text": "Off"})",
    };
    std::set<juce::int64> ids;
    for (int i = 0; i < entries.size(); ++i)
    {
        auto entry = entries[i].clone();
        ids.insert ((juce::int64) entry["id"]);
        entry.getDynamicObject()->removeProperty ("id");
        EXPECT_EQ (line (entry), expectedWithoutIds[i]) << "parameter " << i;
    }
    EXPECT_EQ (ids.size(), 8u) << "distinct ids";

    const auto unknown = getParams ("nobody");
    EXPECT_EQ (line (unknown), R"({"type": "params", "sessionId": "nobody", "ok": false, "params": [], "error": "No such session"})");
}

/** A bridge whose catalogue also holds VB Raw Params, the fixture whose component is its own edit
    controller, in either placement. */
using ControllerParameters = EitherPlacementWith<vb::fixtures::rawParamsBundle>;
INSTANTIATE_TEST_SUITE_P (Placement, ControllerParameters, ::testing::Values (true, false), EitherPlacement::placementName);

TEST_P (ControllerParameters, WhatOnlyTheControllerDeclaresIsListedExactly)
{
    loadOk ("r", "VB Raw Params");
    const auto entries = listed ("r", 7);

    // Short names and the four flags only the controller declares, next to ids, units and step counts. A
    // list's every step by its text; Table's 1,025 steps are too many to list.
    const juce::StringArray expected {
        R"({"id": 2000, "index": 0, "name": "Level", "shortName": "Lvl", "units": "%", "default": 0.25, "stepCount": 0, "flags": {"automatable": true, "bypass": false, "readOnly": false, "list": false, "hidden": false, "programChange": false}, "value": 0.25, "text": "25.0"})",
        R"({"id": 7, "index": 1, "name": "Character", "shortName": "Char", "units": "type", "default": 0.33333334, "stepCount": 3, "flags": {"automatable": true, "bypass": false, "readOnly": false, "list": true, "hidden": false, "programChange": false}, "value": 0.33333334, "text": "Warm", "steps": ["Clean", "Warm", "Hot", "\u00dcber \u2014 hei\u00df"]})",
        R"({"id": 31337, "index": 2, "name": "Trim", "shortName": "Trm", "units": "dB", "default": 0.5, "stepCount": 0, "flags": {"automatable": true, "bypass": false, "readOnly": false, "list": false, "hidden": true, "programChange": false}, "value": 0.5, "text": "0.0"})",
        R"({"id": 5, "index": 3, "name": "Meter", "shortName": "Mtr", "units": "VU", "default": 0.0, "stepCount": 0, "flags": {"automatable": false, "bypass": false, "readOnly": true, "list": false, "hidden": false, "programChange": false}, "value": 0.0, "text": "0.00"})",
        R"({"id": 900, "index": 4, "name": "Program", "shortName": "Prg", "units": "#", "default": 0.0, "stepCount": 3, "flags": {"automatable": true, "bypass": false, "readOnly": false, "list": false, "hidden": false, "programChange": true}, "value": 0.0, "text": "Program 1"})",
        R"({"id": 2147483647, "index": 5, "name": "Bypass", "shortName": "Byp", "units": "on/off", "default": 0.0, "stepCount": 1, "flags": {"automatable": true, "bypass": true, "readOnly": false, "list": false, "hidden": false, "programChange": false}, "value": 0.0, "text": "Off"})",
        R"({"id": 1024, "index": 6, "name": "Table", "shortName": "Tbl", "units": "row", "default": 0.0, "stepCount": 1024, "flags": {"automatable": true, "bypass": false, "readOnly": false, "list": true, "hidden": false, "programChange": false}, "value": 0.0, "text": "Row 0"})",
    };
    for (int i = 0; i < entries.size(); ++i)
        EXPECT_EQ (line (entries[i]), expected[i]) << "parameter " << i;
}

TEST_P (ControllerParameters, StepsAreSetByTheirTextsThroughTheControllerAndReadOnlyOnesRefused)
{
    loadOk ("r", "VB Raw Params");
    const auto prefix = juce::String (R"({"type": "param", "sessionId": "r", "id": )");
    struct Case { juce::int64 id; juce::String text, reply; };
    for (const auto& c : {
             Case { 7, "Hot", R"(7, "ok": true, "value": 0.6666666999999999, "text": "Hot"})" },
             Case { 7, juce::String::fromUTF8 ("\xc3\x9c" "ber \xe2\x80\x94 hei\xc3\x9f"),
                    R"(7, "ok": true, "value": 1.0, "text": "\u00dcber \u2014 hei\u00df"})" },
             Case { 7, "hot", R"(7, "ok": false, "error": "\"Character\" does not understand the text \"hot\""})" },
             Case { 7, "2", R"(7, "ok": false, "error": "\"Character\" does not understand the text \"2\""})" },
             Case { 900, "Program 3", R"(900, "ok": true, "value": 0.6666666999999999, "text": "Program 3"})" },
             Case { 1024, "Row 512", R"(1024, "ok": true, "value": 0.5, "text": "Row 512"})" },
             Case { 2000, "80", R"(2000, "ok": true, "value": 0.8, "text": "80.0"})" },
             Case { 2000, "loud", R"(2000, "ok": false, "error": "\"Level\" does not understand the text \"loud\""})" },
             Case { 5, "0.5", R"(5, "ok": false, "error": "\"Meter\" is read-only"})" } })
        EXPECT_EQ (line (setText ("r", c.id, c.text)), prefix + c.reply) << c.text;
    EXPECT_EQ (line (setValue ("r", 5, 0.5)), prefix + R"(5, "ok": false, "error": "\"Meter\" is read-only"})");

    // The listing and the processor both have the values set.
    const auto params = getParams ("r");
    EXPECT_EQ (named (params, "Character")["text"].toString(), juce::String::fromUTF8 ("\xc3\x9c" "ber \xe2\x80\x94 hei\xc3\x9f"));
    EXPECT_EQ (named (params, "Program")["text"].toString(), "Program 3");
    EXPECT_EQ ((double) named (params, "Meter")["value"], 0.0);
    expectEverySampleIs ("r", 0.8f);   // Level
}

TEST_F (Parameters, SetsByValueAndByTextAreReadBackAndHeardInTheNextRender)
{
    loadOk ("p", "VB Param Fixture");
    const auto params = getParams ("p");
    const auto value = idOf (params, "Value"), gain = idOf (params, "Gain"), shape = idOf (params, "Shape"),
               enabled = idOf (params, "Enabled");

    EXPECT_EQ (line (setValue ("p", value, 0.75)),
               R"({"type": "param", "sessionId": "p", "id": )" + juce::String (value) + R"(, "ok": true, "value": 0.75, "text": "0.7500000"})");
    // Text through the plug-in's own conversion, in its units, and a choice by its name.
    const auto byText = setText ("p", gain, "-6");
    EXPECT_TRUE ((bool) byText["ok"]) << line (byText);
    EXPECT_EQ (byText["text"].toString(), "-6.0000000");
    EXPECT_EQ (setText ("p", shape, "Saw")["text"].toString(), "Saw");
    EXPECT_EQ ((double) setText ("p", enabled, "off")["value"], 0.0);

    const auto again = getParams ("p");
    EXPECT_EQ (named (again, "Value")["text"].toString(), "0.7500000");
    EXPECT_EQ (named (again, "Gain")["text"].toString(), "-6.0000000");
    EXPECT_EQ (named (again, "Shape")["text"].toString(), "Saw");

    // The fixture writes "Value" into every sample: the whole render is the new value.
    expectEverySampleIs ("p", 0.75f);
}

TEST_F (ParametersWithoutPlayer, ASetReachesTheSavedStateAtOnceWithoutALivePlayer)
{
    loadOk ("p", "VB Param Fixture");
    const auto value = idOf (getParams ("p"), "Value");
    ASSERT_TRUE ((bool) setValue ("p", value, 0.125)["ok"]);

    // The state read right after carries it: a new session made from it lists the value.
    const auto state = ask ("getState", "p", "state")["state"].toString();
    loadOk ("q", "VB Param Fixture", state);
    EXPECT_EQ ((double) named (getParams ("q"), "Value")["value"], 0.125);
}

TEST_F (Parameters, HostileSetsGetClearErrorsAndLeaveTheSessionWorking)
{
    loadOk ("p", "VB Param Fixture");
    const auto value = idOf (getParams ("p"), "Value");
    const auto idText = std::to_string (value);
    const auto prefix = R"({"type": "param", "sessionId": "p", "id": )";

    // Out of range: clamped.
    EXPECT_EQ ((double) setValue ("p", value, 7.5)["value"], 1.0);
    EXPECT_EQ ((double) setValue ("p", value, -3)["value"], 0.0);
    EXPECT_EQ ((double) setParamJson ("p", "\"id\": " + idText + ", \"value\": -1e999")["value"], 0.0);

    struct Case { std::string keys; juce::String reply; };
    for (const auto& c : {
             Case { "\"id\": " + idText + ", \"value\": 1e999",
                    prefix + juce::String (value) + R"(, "ok": false, "error": "the value for \"Value\" is not a finite number"})" },
             Case { "\"id\": 123456789, \"value\": 0.5",
                    juce::String (prefix) + R"(123456789, "ok": false, "error": "unknown parameter id 123456789"})" },
             Case { "\"id\": -1, \"value\": 0.5",
                    juce::String (prefix) + R"x(-1, "ok": false, "error": "\"id\" must be a parameter id (a whole number from 0 to 4294967295)"})x" },
             Case { "\"id\": 4294967296, \"value\": 0.5",
                    juce::String (prefix) + R"x(4294967296, "ok": false, "error": "\"id\" must be a parameter id (a whole number from 0 to 4294967295)"})x" },
             Case { "\"id\": \"abc\", \"value\": 0.5",
                    juce::String (prefix) + R"x("abc", "ok": false, "error": "\"id\" must be a parameter id (a whole number from 0 to 4294967295)"})x" },
             Case { "\"id\": " + idText + ", \"value\": \"0.5\"",
                    prefix + juce::String (value) + R"(, "ok": false, "error": "\"value\" must be a number"})" },
             Case { "\"id\": " + idText,
                    prefix + juce::String (value) + R"(, "ok": false, "error": "setParam needs a \"value\" (a number from 0 to 1) or a \"text\""})" },
             Case { "\"id\": " + idText + ", \"text\": \"banana\"",
                    prefix + juce::String (value) + R"(, "ok": false, "error": "\"Value\" does not understand the text \"banana\""})" } })
        EXPECT_EQ (line (setParamJson ("p", c.keys)), c.reply) << c.keys;

    EXPECT_EQ (line (setValue ("nobody", value, 0.5)),
               R"({"type": "param", "sessionId": "nobody", "id": )" + juce::String (value) + R"(, "ok": false, "error": "No such session"})");

    // The refused sets changed nothing; the last good one (0) stands, by id given as text too.
    EXPECT_EQ ((double) named (getParams ("p"), "Value")["value"], 0.0);
    EXPECT_TRUE ((bool) setParamJson ("p", "\"id\": \"" + idText + "\", \"value\": 0.5")["ok"]);
}

TEST_F (Parameters, ZamPluginsAreListedAndSetByTextInTheirOwnUnits)
{
    loadOk ("z", "ZamCompX2");
    const auto params = getParams ("z");
    ASSERT_TRUE ((bool) params["ok"]) << line (params);
    auto* entries = params["params"].getArray();
    ASSERT_NE (entries, nullptr);
    ASSERT_GE (entries->size(), 8) << line (params);

    const auto threshold = named (params, "Threshold");
    ASSERT_TRUE (threshold.isObject()) << line (params);
    EXPECT_EQ (threshold["units"].toString(), "dB");
    const auto set = setText ("z", (juce::int64) threshold["id"], "-20");
    ASSERT_TRUE ((bool) set["ok"]) << line (set);
    EXPECT_TRUE (set["text"].toString().startsWith ("-20")) << line (set);
    EXPECT_EQ (named (getParams ("z"), "Threshold")["text"].toString(), set["text"].toString());
}

TEST_F (Parameters, MovingASliderInTheGenericEditorSendsParamChangedWithItsGesture)
{
    using D = DesktopDriver;
    loadOk ("p", "VB Param Fixture");
    const auto valueId = idOf (getParams ("p"), "Value");
    ASSERT_TRUE ((bool) ask ("openUI", "p", "uiShown")["ok"]);
    const auto window = D::waitForWindow ("VB Param Fixture \xe2\x80\x94 Vellumark Bridge");
    ASSERT_FALSE (window.empty()) << D::run ("wmctrl -l");
    // The window comes up at the size of the generic editor, or sometimes much smaller (its content
    // then scrolls): given a known size and place, the rows are where the editor lays them out.
    D::run ("xdotool windowsize " + window + " 430 300 windowmove " + window + " 200 200");
    ASSERT_TRUE (D::waitFor ([&] { return D::geometry (window).getWidth() == 430; }, 5000)) << D::geometry (window).toString();
    D::run ("xdotool windowactivate --sync " + window);
    const auto at = D::settledPosition (window);
    const auto area = D::geometry (window);
    D::screenshot ("generic-editor-before");

    // The first row is "Value"; its slider takes the middle of the window, between the names and the
    // text boxes. A click on it moves the value there.
    D::click (at + juce::Point<int> (area.getWidth() * 55 / 100, 20));
    // The click is a whole gesture; its events may come in one batch or be split over two.
    juce::Array<juce::var> changes;
    for (int batch = 0; batch < 4; ++batch)
    {
        const auto frame = client.readType ("paramChanged", batch == 0 ? 5000 : 1000);
        if (! frame.isText())
            break;
        const auto message = parse (frame);
        EXPECT_EQ (message["sessionId"].toString(), "p");
        if (auto* part = message["changes"].getArray())
            changes.addArray (*part);
        if (changes.getLast()["gesture"].toString() == "end")
            break;
    }
    D::screenshot ("generic-editor-after");
    ASSERT_GE (changes.size(), 3) << line (changes) << " window at " << at.toString() << ", " << area.toString();

    EXPECT_EQ (line (changes.getFirst()), "{\"id\": " + juce::String (valueId) + ", \"gesture\": \"begin\"}");
    EXPECT_EQ (line (changes.getLast()), "{\"id\": " + juce::String (valueId) + ", \"gesture\": \"end\"}");
    const auto moved = changes[changes.size() - 2];
    EXPECT_EQ ((juce::int64) moved["id"], valueId) << line (changes);
    EXPECT_GT ((double) moved["value"], 0.3) << "moved right of its default (0.25): " << line (changes);
    EXPECT_EQ (moved["value"], named (getParams ("p"), "Value")["value"]) << "the last value sent is the one it has";
    EXPECT_EQ (moved["text"], named (getParams ("p"), "Value")["text"]);
}

namespace
{
/** A lane's value at a time in samples, as the bridge is asked to play it: linear between points (sorted
    by time), held before the first and after the last. */
double laneValue (std::vector<std::pair<double, double>> points, double sample)
{
    std::stable_sort (points.begin(), points.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    if (sample < points.front().first)
        return points.front().second;
    for (size_t i = 1; i < points.size(); ++i)
        if (sample < points[i].first)
        {
            const auto& [t0, v0] = points[i - 1];
            const auto& [t1, v1] = points[i];
            return v0 + (v1 - v0) * (sample - t0) / (t1 - t0);
        }
    return points.back().second;
}

/** Fails for each sample of channel 0 (at most five) that is not a value the lane (points in seconds, at
    44.1 kHz) has within 16 samples of it, or where channel 1 differs. */
void expectEverySampleWithinItsLane (const juce::AudioBuffer<float>& audio, int frames,
                                     const std::vector<std::pair<double, double>>& seconds)
{
    std::vector<std::pair<double, double>> samples;
    for (const auto& [t, v] : seconds)
        samples.emplace_back (t * 44100.0, v);
    int mismatches = 0;
    for (int i = 0; i < frames && mismatches < 5; ++i)
    {
        auto low = 2.0, high = -1.0;
        for (int j = i - 16; j <= i + 16; ++j)
        {
            low = std::min (low, laneValue (samples, j));
            high = std::max (high, laneValue (samples, j));
        }
        const auto got = (double) audio.getSample (0, i);
        if (! (got >= low - 1.0e-6 && got <= high + 1.0e-6) || audio.getSample (1, i) != audio.getSample (0, i))
        {
            ++mismatches;
            ADD_FAILURE() << "sample " << i << ": " << got << ", the lane has " << low << " .. " << high;
        }
    }
}

juce::var lane (juce::int64 id, const std::vector<std::pair<double, double>>& seconds)
{
    juce::Array<juce::var> points;
    for (const auto& [t, v] : seconds)
    {
        juce::DynamicObject::Ptr point (new juce::DynamicObject());
        point->setProperty ("t", t);
        point->setProperty ("v", v);
        points.add (juce::var (point.get()));
    }
    juce::DynamicObject::Ptr made (new juce::DynamicObject());
    made->setProperty ("id", id);
    made->setProperty ("points", points);
    return juce::var (made.get());
}
} // namespace

TEST_F (Parameters, AutomationIsPlayedToTheSampleWithinSixteenSamples)
{
    loadOk ("p", "VB Param Fixture");
    const auto value = idOf (getParams ("p"), "Value");

    // Given unsorted: held at 0.2 to 0.2 s, a ramp up to 1 at 0.5 s, a jump down to 0.1 (22050, inside a
    // block), held to 0.7003 s, a ramp to 0.6 at 0.9 s, held to the end.
    const std::vector<std::pair<double, double>> seconds { { 0.5, 1.0 }, { 0.1, 0.2 }, { 0.2, 0.2 },
                                                           { 0.5, 0.1 }, { 0.7003, 0.1 }, { 0.9, 0.6 } };
    auto valueLane = lane (value, seconds);

    const auto header = request ({ { "type", "renderFx" }, { "sessionId", "p" }, { "requestId", "auto" }, { "tailSec", 0.0 },
                                   { "automation", juce::Array<juce::var> { valueLane } } });
    const auto clip = makeWav (noise (2, 44100), {});
    client.sendBinary (binaryFrame (header, clip.getData(), clip.getSize()));
    const auto reply = readReply (client);
    ASSERT_TRUE (reply.ok()) << reply.describe();
    ASSERT_EQ (reply.frames(), 44100);

    // Every sample holds a value the lane has within 16 samples of it (the lane's values over i - 16 .. i + 16).
    expectEverySampleWithinItsLane (reply.audio, reply.frames(), seconds);
    // Not a value per block: inside the ramp (0.2 .. 0.5 s) samples 32 apart differ.
    EXPECT_NE (reply.audio.getSample (0, 13230), reply.audio.getSample (0, 13230 + 32));

    // An id the plug-in does not have, and one that is no id at all.
    valueLane.getDynamicObject()->setProperty ("id", 987654321);
    auto bad = request ({ { "type", "renderFx" }, { "sessionId", "p" }, { "requestId", "bad" },
                          { "automation", juce::Array<juce::var> { valueLane } } });
    const auto wav = makeWav (noise (2, 4410), {});
    client.sendBinary (binaryFrame (bad, wav.getData(), wav.getSize()));
    auto failed = readReply (client);
    EXPECT_FALSE (failed.ok());
    EXPECT_EQ (failed.error(), "Automation for unknown parameter id 987654321");

    valueLane.getDynamicObject()->setProperty ("id", "x");
    client.sendText (request ({ { "type", "render" }, { "sessionId", "p" }, { "requestId", "bad2" }, { "durationSec", 0.1 },
                                { "automation", juce::Array<juce::var> { valueLane } } }));
    failed = readReply (client);
    EXPECT_FALSE (failed.ok());
    EXPECT_EQ (failed.error(), "Automation lane 0 has no parameter id");
}

/** A bridge whose catalogue also holds the fixture with 2,000 parameters, in either placement. */
using ManyLanes = EitherPlacementWith<vb::fixtures::manyParamsBundle>;
INSTANTIATE_TEST_SUITE_P (Placement, ManyLanes, ::testing::Values (true, false), EitherPlacement::placementName);

// Every piece of every block changes 2,000 parameters: far more changes than a worker's shared block takes
// at once, so a run of blocks goes over in parts cut inside a block. The fixture plays its last parameter,
// which is also the last change of each piece, ramping up while all the others ramp down.
TEST_P (ManyLanes, TwoThousandRampingLanesArePlayedToTheSample)
{
    loadOk ("m", "VB Many Params");
    const auto params = getParams ("m");
    const auto* entries = params["params"].getArray();
    ASSERT_TRUE (entries != nullptr && entries->size() == 2001) << line (params).substring (0, 300);   // and JUCE's bypass

    const auto last = idOf (params, "Param 2000");
    const std::vector<std::pair<double, double>> up { { 0.01, 0.0 }, { 0.19, 1.0 } }, down { { 0.01, 1.0 }, { 0.19, 0.0 } };
    juce::Array<juce::var> lanes;
    for (const auto& entry : *entries)
        if (! (bool) entry["flags"]["bypass"])
            lanes.add (lane ((juce::int64) entry["id"], (juce::int64) entry["id"] == last ? up : down));
    ASSERT_EQ (lanes.size(), 2000);

    const auto header = request ({ { "type", "renderFx" }, { "sessionId", "m" }, { "requestId", "many" }, { "tailSec", 0.0 },
                                   { "automation", lanes } });
    const auto clip = makeWav (noise (2, 8820), {});
    client.sendBinary (binaryFrame (header, clip.getData(), clip.getSize()));
    const auto reply = readReply (client, 120000);
    ASSERT_TRUE (reply.ok()) << reply.describe();
    ASSERT_EQ (reply.frames(), 8820);

    expectEverySampleWithinItsLane (reply.audio, reply.frames(), up);
    EXPECT_NE (reply.audio.getSample (0, 4410), reply.audio.getSample (0, 4410 + 32)) << "a ramp, not a value per block";
}
