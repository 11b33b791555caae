// Factory programs and VST3 preset files over the wire ("getPrograms", "setProgram", "exportPreset",
// "importPreset"), against the real program with Debian's zam effects and the parameter fixture, with the
// plug-ins in the bridge's process and in workers.
#include "ParameterFixture.h"

namespace
{
class Presets : public EitherPlacement
{
protected:
    juce::var ask (const std::string& json, const std::string& replyType)
    {
        client.sendText (json);
        return parse (client.readType (replyType, 20000));
    }
    juce::var exportPreset (const juce::String& sessionId)
    {
        return ask (request ({ { "type", "exportPreset" }, { "sessionId", sessionId } }), "preset");
    }
    /** importPreset; paramsChanged receives whether a "paramsChanged" for the session came before the reply. */
    juce::var importPreset (const juce::String& sessionId, const juce::var& preset, bool* paramsChanged = nullptr)
    {
        client.sendText (request ({ { "type", "importPreset" }, { "sessionId", sessionId }, { "preset", preset } }));
        for (;;)
        {
            const auto frame = client.read (20000);
            if (! frame.isText())
                return {};
            const auto message = parse (frame);
            if (message["type"] == "paramsChanged" && message["sessionId"] == sessionId && paramsChanged != nullptr)
                *paramsChanged = true;
            if (message["type"] == "presetImported")
                return message;
        }
    }
    static juce::var base64 (const juce::MemoryBlock& bytes) { return juce::Base64::toBase64 (bytes.getData(), bytes.getSize()); }
    static juce::MemoryBlock fromBase64 (const juce::var& text)
    {
        juce::MemoryOutputStream out;
        juce::Base64::convertFromBase64 (out, text.toString());
        return out.getMemoryBlock();
    }

    /** A VST3 preset file written from the layout the VST3 SDK publishes: the header ("VST3", version 1, the
        class id as 32 ASCII characters, the chunk list's offset), the chunks' data, then the chunk list
        ("List", the count, and per chunk its id, offset and size). All numbers little-endian. */
    static juce::MemoryBlock presetFile (const std::string& classId, const std::vector<std::pair<std::string, juce::MemoryBlock>>& chunks)
    {
        juce::MemoryOutputStream out;
        out.write ("VST3", 4);
        out.writeInt (1);
        out.write (classId.data(), 32);
        juce::int64 listAt = 48;
        for (const auto& chunk : chunks)
            listAt += (juce::int64) chunk.second.getSize();
        out.writeInt64 (listAt);
        for (const auto& chunk : chunks)
            out.write (chunk.second.getData(), chunk.second.getSize());
        out.write ("List", 4);
        out.writeInt ((int) chunks.size());
        juce::int64 at = 48;
        for (const auto& chunk : chunks)
        {
            out.write (chunk.first.data(), 4);
            out.writeInt64 (at);
            out.writeInt64 ((juce::int64) chunk.second.getSize());
            at += (juce::int64) chunk.second.getSize();
        }
        return out.getMemoryBlock();
    }

    /** The state a JUCE-built plug-in reads (AudioProcessor's binary XML): "VC2!", the text's length as a
        32-bit little-endian number, the XML and a terminating zero. */
    static juce::MemoryBlock juceState (const std::string& xml)
    {
        juce::MemoryOutputStream out;
        out.write ("VC2!", 4);
        out.writeInt ((int) xml.size());
        out.write (xml.data(), xml.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    // JUCE's plug-in wrapper names its component 0xABCDEF01 0x9182FAEB, then the manufacturer and plug-in
    // codes ("Vlmk", "VbPr") as 32-bit numbers, written as hex.
    static constexpr const char* paramFixtureClassId = "ABCDEF019182FAEB566C6D6B56625072";
};

INSTANTIATE_TEST_SUITE_P (Placement, Presets, ::testing::Values (true, false), EitherPlacement::placementName);
} // namespace

TEST_P (Presets, AZamPresetExportedFromOneSessionSetsAnotherOnImport)
{
    loadOk ("z", "ZamCompX2");
    const auto threshold = idOf (getParams ("z"), "Threshold");
    ASSERT_TRUE ((bool) setText ("z", threshold, "-20")["ok"]);
    // The zam effects take a change with a block of samples only: one goes through a render (which a live
    // player would do as well, once attached).
    ASSERT_TRUE (renderFx ("z", makeWav (noise (2, 4410), {})).ok());

    const auto exported = exportPreset ("z");
    ASSERT_TRUE ((bool) exported["ok"]) << line (exported);
    const auto file = fromBase64 (exported["preset"]);
    ASSERT_GT (file.getSize(), 48u);
    EXPECT_EQ (juce::String (static_cast<const char*> (file.getData()), 4), "VST3");

    loadOk ("y", "ZamCompX2");
    ASSERT_FALSE (named (getParams ("y"), "Threshold")["text"].toString().startsWith ("-20")) << "a new session starts elsewhere";
    bool paramsChanged = false;
    const auto imported = importPreset ("y", exported["preset"], &paramsChanged);
    EXPECT_EQ (line (imported), R"({"type": "presetImported", "sessionId": "y", "ok": true})");
    // The event may come just after the reply (from a worker, through its parameter feed): it is read
    // before the next request, whose reply would be waited for past it.
    if (! paramsChanged)
        EXPECT_EQ (parse (client.readType ("paramsChanged", 10000))["sessionId"].toString(), "y");
    EXPECT_TRUE (named (getParams ("y"), "Threshold")["text"].toString().startsWith ("-20")) << line (getParams ("y"));

    // The second session now gives the same file.
    const auto again = exportPreset ("y");
    EXPECT_EQ (fromBase64 (again["preset"]), file);
}

TEST_P (Presets, APresetBuiltByteByByteFromThePublishedLayoutLoadsAndSetsItsValue)
{
    loadOk ("p", "VB Param Fixture");

    // Our own export follows the same layout: the same class id, a "Comp" chunk in its list.
    const auto exported = fromBase64 (exportPreset ("p")["preset"]);
    ASSERT_GT (exported.getSize(), 48u);
    EXPECT_EQ (juce::String (static_cast<const char*> (exported.getData()) + 8, 32), paramFixtureClassId);
    const auto listAt = (size_t) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (exported.getData()) + 40);
    ASSERT_LT (listAt + 8, exported.getSize());
    EXPECT_EQ (juce::String (static_cast<const char*> (exported.getData()) + listAt, 4), "List");

    const auto file = presetFile (paramFixtureClassId,
                                  { { "Comp", juceState (R"(<FixtureParamsState><PARAM id="value" value="0.75"/></FixtureParamsState>)") } });
    const auto imported = importPreset ("p", base64 (file));
    ASSERT_TRUE ((bool) imported["ok"]) << line (imported);
    EXPECT_EQ ((double) named (getParams ("p"), "Value")["value"], 0.75);

    const auto reply = renderJson ("\"durationSec\": 0.01, \"tailSec\": 0");
    ASSERT_TRUE (reply.ok()) << reply.describe();
    EXPECT_EQ (reply.audio.getSample (0, 0), 0.75f) << "the fixture plays its Value";
}

TEST_P (Presets, BadPresetsAndProgramsGetClearErrorsAndLeaveTheSessionWorking)
{
    loadOk ("p", "VB Param Fixture");
    const auto state = juceState (R"(<FixtureParamsState><PARAM id="value" value="0.5"/></FixtureParamsState>)");
    const auto good = presetFile (paramFixtureClassId, { { "Comp", state } });
    const auto patched = [&good] (size_t at, const void* bytes, size_t size)
    {
        auto file = good;
        file.copyFrom (bytes, (int) at, size);
        return file;
    };
    const juce::int64 farAway = 1 << 30;
    const int hugeCount = 1 << 30;
    const auto listAt = 48 + state.getSize();

    struct Case { juce::var preset; std::string error; };
    const std::vector<Case> cases {
        { "not base64!", R"("preset" must be a .vstpreset file in base64)" },
        { juce::var(), R"("preset" must be a .vstpreset file in base64)" },
        { base64 (juce::MemoryBlock ("hello", 5)), R"(not a VST3 preset file (it does not start with a "VST3" header))" },
        { base64 (patched (0, "VST2", 4)), R"(not a VST3 preset file (it does not start with a "VST3" header))" },
        { base64 (patched (40, &farAway, 8)), "the preset file's chunk list is damaged" },
        { base64 (patched (listAt + 4, &hugeCount, 4)), "the preset file's chunk list is damaged" },
        { base64 (patched (listAt + 8 + 12, &farAway, 8)), "the preset file's chunk list is damaged" },
        { base64 (presetFile (paramFixtureClassId, { { "Cont", state } })),
          R"(the preset file holds no component state (no "Comp" chunk))" },
        { base64 (presetFile ("5653545A616D436F6D70583200000000", { { "Comp", state } })),
          "the preset is for another plug-in (class id 5653545A616D436F6D70583200000000, this one is "
              + std::string (paramFixtureClassId) + ")" },
    };
    for (const auto& c : cases)
    {
        const auto reply = importPreset ("p", c.preset);
        EXPECT_FALSE ((bool) reply["ok"]) << line (c.preset);
        EXPECT_EQ (reply["error"].toString().toStdString(), c.error) << line (c.preset);
    }
    EXPECT_EQ ((double) named (getParams ("p"), "Value")["value"], 0.25) << "nothing changed";

    EXPECT_EQ (line (importPreset ("nobody", base64 (good))),
               R"({"type": "presetImported", "sessionId": "nobody", "ok": false, "error": "No such session"})");
    EXPECT_EQ (line (exportPreset ("nobody")),
               R"({"type": "preset", "sessionId": "nobody", "preset": "", "ok": false, "error": "No such session"})");
    EXPECT_EQ (line (ask (R"({"type": "getPrograms", "sessionId": "nobody"})", "programs")),
               R"({"type": "programs", "sessionId": "nobody", "current": 0, "programs": [], "ok": false, "error": "No such session"})");
    EXPECT_EQ (line (ask (R"({"type": "setProgram", "sessionId": "p", "index": "first"})", "program")),
               R"j({"type": "program", "sessionId": "p", "index": "first", "ok": false, "error": "\"index\" must be a program's place in the list (a whole number from 0)"})j");
    EXPECT_EQ (line (ask (R"({"type": "setProgram", "sessionId": "p", "index": 7})", "program")),
               R"j({"type": "program", "sessionId": "p", "index": 7, "ok": false, "error": "no program 7 (the plug-in has 0 programs)"})j");

    EXPECT_TRUE ((bool) importPreset ("p", base64 (good))["ok"]);
    EXPECT_EQ ((double) named (getParams ("p"), "Value")["value"], 0.5);
}

TEST_P (Presets, AZamFactoryProgramIsListedAndSelected)
{
    loadOk ("z", "ZamCompX2");
    const auto listed = ask (R"({"type": "getPrograms", "sessionId": "z"})", "programs");
    ASSERT_TRUE ((bool) listed["ok"]) << line (listed);
    ASSERT_GE (listed["programs"].size(), 2) << line (listed);
    const auto before = getParams ("z");

    client.sendText (R"({"type": "setProgram", "sessionId": "z", "index": 1})");
    bool paramsChanged = false;
    juce::var reply;
    while (! reply.isObject())
    {
        const auto frame = client.read (20000);
        ASSERT_TRUE (frame.isText());
        const auto message = parse (frame);
        paramsChanged = paramsChanged || message["type"] == "paramsChanged";
        if (message["type"] == "program")
            reply = message;
    }
    EXPECT_EQ (line (reply), R"({"type": "program", "sessionId": "z", "index": 1, "ok": true})");
    if (! paramsChanged)
        EXPECT_EQ (parse (client.readType ("paramsChanged", 10000))["sessionId"].toString(), "z");
    EXPECT_EQ ((int) ask (R"({"type": "getPrograms", "sessionId": "z"})", "programs")["current"], 1);
    EXPECT_NE (line (getParams ("z")["params"]), line (before["params"])) << "the program set other values";
}
