// Plug-ins in processes of their own, against the real program: a plug-in that crashes or hangs (in
// processing, live or offline, after a note; restoring state; making its editor; loading its module)
// ends only its own session. The bridge lives on, the waiting request gets its answer, every connection
// hears "sessionEnded", another editor's session keeps sounding on JACK and renders right after, and
// the same session id loads again.
#include "JackCapture.h"
#include "JackServer.h"
#include "FixtureState.h"
#include "RenderFixture.h"
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace
{
constexpr int blockBoundMs = 3000;   // VB_WORKER_BLOCK_TIMEOUT_MS: an offline block that takes longer is a hang
constexpr int callBoundMs = 8000;    // VB_WORKER_CALL_TIMEOUT_MS
const juce::String scanFinished = juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ");
}

/*  A bridge with our fixtures and VB Hostile Cue, whose misbehaviour is written into the arm file after
    the scan has listed it. A second connection plays the other editor. */
class Isolation : public RenderFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
        h.installPlugin (juce::File (vb::fixtures::hostileCueBundle));
        h.installPlugin (juce::File (vb::fixtures::hostileHangBundle));
    }

    std::map<std::string, std::string> environment() override
    {
        return { { "VB_PLUGINS_IN_PROCESS", "0" },
                 { "VB_HOSTILE_ARM_FILE", armFile().getFullPathName().toStdString() },
                 { "VB_HOSTILE_HANG_MS", "600000" },
                 { "VB_WORKER_BLOCK_TIMEOUT_MS", std::to_string (blockBoundMs) },
                 { "VB_WORKER_CALL_TIMEOUT_MS", std::to_string (callBoundMs) } };
    }

    void SetUp() override
    {
        juce::String problem;
        ASSERT_TRUE (JackServer::ensureRunning (problem)) << problem;
        BridgeFixture::SetUp();
        ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000)) << bridge->log();
        ASSERT_TRUE (client.connect (bridgePort));
        ASSERT_TRUE (other.connect (bridgePort));
    }

    juce::File armFile() const { return home.path().getChildFile ("hostile-cue"); }
    void cue (const char* word) { ASSERT_TRUE (armFile().replaceWithText (word)); }

    void note (WsTestClient& via, const char* type, const juce::String& sessionId, int pitch = 69)
    {
        via.sendText (request ({ { "type", type }, { "sessionId", sessionId }, { "pitch", pitch }, { "vel", 100 } }));
    }

    /** The "sessionEnded" event as the given connection receives it. */
    static juce::var sessionEnded (WsTestClient& via, int timeoutMs = 10000)
    {
        return parse (via.readType ("sessionEnded", timeoutMs));
    }

    /** Both connections heard that the session ended for the reason, and the log names it. An event our
        own connection already passed over (while it waited for a render's reply) may be given. */
    void expectEnded (const juce::String& sessionId, const juce::String& reason, const juce::String& signal,
                      const std::vector<juce::var>& seen = {})
    {
        juce::var already;
        for (const auto& message : seen)
            if (message["type"].toString() == "sessionEnded")
                already = message;

        for (auto* via : { &client, &other })
        {
            const auto event = via == &client && already.isObject() ? already : sessionEnded (*via, 10000);
            EXPECT_EQ (event["sessionId"].toString(), sessionId) << juce::JSON::toString (event);
            EXPECT_EQ (event["reason"].toString(), reason) << juce::JSON::toString (event);
        }
        EXPECT_TRUE (bridge->waitForLog ("VB Hostile Cue (session " + sessionId + ") " + reason + " (" + signal, 5000))
            << bridge->log();
        EXPECT_TRUE (bridge->isRunning());
    }

    /** The other editor's synth renders a note correctly, and the crashed id loads again. */
    void expectOthersUnharmed (const juce::String& crashedId)
    {
        const auto rendered = render (R"({"type":"render","sessionId":"synth","requestId":"after","durationSec":0.5,"tailSec":0,)"
                                      R"("notes":[{"p":69,"s":0,"d":1,"v":100}]})", &other);
        ASSERT_TRUE (rendered.ok()) << rendered.describe();
        EXPECT_EQ (rendered.frames(), 22050);
        EXPECT_GT (rendered.audio.getMagnitude (0, 0, 22050), 0.1f);

        ASSERT_TRUE (armFile().deleteFile());
        const auto again = load (crashedId, pluginId ("VB Hostile Cue"));
        EXPECT_TRUE ((bool) again["ok"]) << juce::JSON::toString (again);
    }

    /** Loads VB Hostile Hang as "hang" and sends it an effect render, which hangs as its plug-in is prepared
        for it; returns once past the settle time, while it hangs. */
    void startRenderHungInPreparation()
    {
        ASSERT_TRUE (armFile().create());   // VB Hostile Hang sleeps in prepareToPlay while the file exists
        loadOk ("hang", "VB Hostile Hang");
        const auto clip = makeWav (noise (2, 1000), {});
        client.sendBinary (binaryFrame (request ({ { "type", "renderFx" }, { "sessionId", "hang" }, { "requestId", "r" }, { "tailSec", 0 } }),
                                        clip.getData(), clip.getSize()));
        ASSERT_TRUE (bridge->waitForLog ("recv: renderFx hang", 5000));
        juce::Thread::sleep (5000);   // past the settle: the prepare has started and hangs
    }

    juce::var loadOther (const juce::String& sessionId, const juce::String& name)
    {
        return load (other, sessionId, pluginIdIn (other, name));
    }

    WsTestClient other;
};

// Live: a note makes the plug-in's processBlock crash, or hang (killed after a second without a block).
// The other editor's held note sounds on without a gap through it all.
class IsolationLive : public Isolation, public ::testing::WithParamInterface<const char*> {};

TEST_P (IsolationLive, APluginFailingInLiveProcessingEndsOnlyItsSession)
{
    const bool crash = juce::String (GetParam()) == "crashAfterNote";
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    cue (GetParam());

    // Both live players attach after the settle time.
    ASSERT_TRUE (waitForCount ("Loaded ", 2));
    juce::Thread::sleep (4500);

    JackCapture capture (home.path().getChildFile ("heard.wav"));
    ASSERT_TRUE (capture.start());
    note (other, "noteOn", "synth");
    juce::Thread::sleep (800);
    const auto failedAt = juce::Time::getMillisecondCounter();
    note (client, "noteOn", "bad");
    expectEnded ("bad", crash ? "crashed" : "stopped responding", crash ? "signal 11 (SIGSEGV)" : "signal 9 (SIGKILL)");
    if (! crash)
        EXPECT_LT (juce::Time::getMillisecondCounter() - failedAt, 4000u) << "a live hang is ended after about a second";
    juce::Thread::sleep (800);
    note (other, "noteOff", "synth");
    juce::Thread::sleep (300);
    ASSERT_TRUE (capture.stop());

    // One unbroken 440 Hz sound from the note-on to the note-off.
    const auto recording = capture.read();
    const auto& audio = recording.audio;
    ASSERT_GT (audio.getNumSamples(), 0);
    int first = -1, last = -1, longestGap = 0, gap = 0;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        if (std::abs (audio.getSample (0, i)) > 1.0e-3f)
        {
            if (first >= 0)
                longestGap = std::max (longestGap, gap);
            if (first < 0)
                first = i;
            last = i;
            gap = 0;
        }
        else
        {
            ++gap;
        }
    }
    ASSERT_GE (first, 0) << "the other session was never heard";
    EXPECT_GT ((last - first) / recording.sampleRate, 1.2) << "heard through the failure";
    // Under load a block may come late and be dropped (silence) now and then, but never for long.
    EXPECT_LT (longestGap, (int) (recording.sampleRate * 0.1)) << "no gap of a tenth of a second";

    expectOthersUnharmed ("bad");
}

INSTANTIATE_TEST_SUITE_P (CrashAndHang, IsolationLive, ::testing::Values ("crashAfterNote", "hangAfterNote"));

// Offline: the render that the crash or hang interrupts is answered with ok false and the reason; a hang
// counts after the block bound.
class IsolationOffline : public Isolation, public ::testing::WithParamInterface<const char*> {};

TEST_P (IsolationOffline, APluginFailingInARenderFailsTheRenderAndEndsItsSession)
{
    const bool crash = juce::String (GetParam()) == "crashAfterNote";
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    cue (GetParam());

    // The event may come before the render's reply: the reply waits for the pass to wind up.
    const auto started = juce::Time::getMillisecondCounter();
    std::vector<juce::var> seen;
    client.sendText (R"({"type":"render","sessionId":"bad","requestId":"r","durationSec":1,"tailSec":0,)"
                     R"("notes":[{"p":60,"s":0.5,"d":1,"v":100}]})");
    // Another session's render is not held up by the hanging one: it runs beside it and is answered first.
    if (! crash && std::thread::hardware_concurrency() > 1)
    {
        juce::Thread::sleep (500);
        const auto beside = render (R"({"type":"render","sessionId":"synth","requestId":"beside","durationSec":0.5,"tailSec":0})", &other);
        EXPECT_TRUE (beside.ok()) << beside.describe();
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 4000u + (juce::uint32) blockBoundMs)
            << "answered while the hanging render was still waiting for its block";
    }
    const auto reply = readReply (client, 60000, &seen);
    ASSERT_TRUE (reply.arrived);
    EXPECT_FALSE (reply.ok());
    EXPECT_EQ (reply.error(), crash ? "Plugin crashed" : "Plugin stopped responding");
    EXPECT_EQ (reply.frame.size(), 4 + (size_t) reply.headerLength) << "no payload";
    if (! crash)
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 4000u + blockBoundMs + 5000u);

    expectEnded ("bad", crash ? "crashed" : "stopped responding", crash ? "signal 11 (SIGSEGV)" : "signal 9 (SIGKILL)", seen);
    expectOthersUnharmed ("bad");
}

INSTANTIATE_TEST_SUITE_P (CrashAndHang, IsolationOffline, ::testing::Values ("crashAfterNote", "hangAfterNote"));

// A parameter call: the plug-in crashes, or hangs past the call bound, making the text of the value just
// set. The set is answered with ok false and the reason, as a render is; while it hangs, the other editor
// is answered at once.
class IsolationParameters : public Isolation, public ::testing::WithParamInterface<const char*> {};

TEST_P (IsolationParameters, APluginFailingInAParameterCallFailsTheSetAndEndsItsSession)
{
    const bool crash = juce::String (GetParam()) == "crashInParameterText";
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    const auto listed = ask ("getParams", "bad", "params");
    ASSERT_TRUE ((bool) listed["ok"]) << juce::JSON::toString (listed);
    juce::int64 id = -1;
    for (const auto& parameter : *listed["params"].getArray())
        if (parameter["name"].toString() == "Cue Level")
            id = (juce::int64) parameter["id"];
    ASSERT_GE (id, 0) << juce::JSON::toString (listed);
    cue (GetParam());

    const auto started = juce::Time::getMillisecondCounter();
    client.sendText (R"({"type":"setParam","sessionId":"bad","id":)" + std::to_string (id) + R"(,"value":0.25})");
    if (! crash)
    {
        // The call is made on a loading thread: meanwhile the other editor is answered at once.
        juce::Thread::sleep (500);
        other.sendText (request ({ { "type", "getState" }, { "sessionId", "synth" } }));
        EXPECT_TRUE ((bool) parse (other.readType ("state", 10000))["ok"]);
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 2500u) << "the other editor waited for the hung parameter call";
    }
    // The event may come first: it is kept for expectEnded.
    std::vector<juce::var> seen;
    juce::var reply;
    while (! reply.isObject())
    {
        const auto frame = client.read (30000);
        ASSERT_TRUE (frame.isText()) << "no reply: " << frame.data;
        const auto message = parse (frame);
        if (message["type"].toString() == "param")
            reply = message;
        else
            seen.push_back (message);
    }
    EXPECT_FALSE ((bool) reply["ok"]) << juce::JSON::toString (reply);
    EXPECT_EQ (reply["error"].toString(), crash ? "Plugin crashed" : "Plugin stopped responding");
    if (! crash)
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, (juce::uint32) callBoundMs + 6000u);

    expectEnded ("bad", crash ? "crashed" : "stopped responding", crash ? "signal 11 (SIGSEGV)" : "signal 9 (SIGKILL)", seen);
    const auto after = ask ("getParams", "bad", "params");
    EXPECT_FALSE ((bool) after["ok"]);
    EXPECT_EQ (after["error"].toString(), "No such session");
    expectOthersUnharmed ("bad");
}

INSTANTIATE_TEST_SUITE_P (CrashAndHang, IsolationParameters, ::testing::Values ("crashInParameterText", "hangInParameterText"));

// Restoring the state crashes, or hangs past the call bound: the load is answered with ok false and a
// reason. The load and its restore run off the message thread, so while one hangs another editor's load
// and state request are answered at once.
class IsolationState : public Isolation, public ::testing::WithParamInterface<const char*> {};

TEST_P (IsolationState, APluginFailingAsItsStateIsRestoredIsAFailedLoad)
{
    const bool crash = juce::String (GetParam()) == "crashInSetState";
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    cue (GetParam());
    const auto started = juce::Time::getMillisecondCounter();
    sendLoad (client, "bad", pluginId ("VB Hostile Cue"), FixtureState::fromPluginXml ("<FixtureHostileState/>"));

    if (! crash)
    {
        juce::Thread::sleep (1500);   // the worker has loaded the plug-in and sleeps in its restore
        ASSERT_TRUE ((bool) loadOther ("delay", "VB Test Delay")["ok"]);
        other.sendText (request ({ { "type", "getState" }, { "sessionId", "synth" } }));
        EXPECT_TRUE ((bool) parse (other.readType ("state", 10000))["ok"]);
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, (juce::uint32) callBoundMs - 2000u)
            << "another editor's requests waited for the hung load";
    }

    const auto reply = parse (client.readType ("loaded", callBoundMs + 20000));
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(), juce::String ("VB Hostile Cue ") + (crash ? "crashed" : "stopped responding")
                                              + " while restoring its state");
    if (! crash)
        EXPECT_GE (juce::Time::getMillisecondCounter() - started, (juce::uint32) callBoundMs);
    expectEnded ("bad", crash ? "crashed" : "stopped responding", crash ? "signal 11 (SIGSEGV)" : "signal 9 (SIGKILL)");
    expectOthersUnharmed ("bad");
}

INSTANTIATE_TEST_SUITE_P (CrashAndHang, IsolationState, ::testing::Values ("crashInSetState", "hangInSetState"));

// An effect render whose plug-in hangs as it is prepared for the render, past the call bound: the render
// thread waits for the worker, not the message thread, so meanwhile the other editor's requests and its
// own render are answered at once; the hung render is answered with ok false and its session ends. (No
// live players here: a live player's first preparation is still made on the message thread.)
class IsolationPrepare : public Isolation
{
protected:
    std::map<std::string, std::string> environment() override
    {
        auto variables = Isolation::environment();
        variables["BRIDGE_NO_PLAYER"] = "1";
        return variables;
    }
};

TEST_F (IsolationPrepare, ARenderHungInItsPreparationHoldsUpNoOtherSession)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    startRenderHungInPreparation();
    const auto hungSince = juce::Time::getMillisecondCounter() - 1000u;

    const auto asked = juce::Time::getMillisecondCounter();
    other.sendText (request ({ { "type", "getState" }, { "sessionId", "synth" } }));
    EXPECT_TRUE ((bool) parse (other.readType ("state", 10000))["ok"]);
    const auto rendered = render (R"({"type":"render","sessionId":"synth","requestId":"meanwhile","durationSec":0.5,"tailSec":0,)"
                                  R"("notes":[{"p":69,"s":0,"d":1,"v":100}]})", &other);
    ASSERT_TRUE (rendered.ok()) << rendered.describe();
    EXPECT_GT (rendered.audio.getMagnitude (0, 0, rendered.frames()), 0.1f);
    EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 2000u) << "the other editor waited for the hung preparation";

    const auto hung = readReply (client, callBoundMs + 20000);
    ASSERT_TRUE (hung.arrived);
    EXPECT_FALSE (hung.ok());
    EXPECT_EQ (hung.error(), "Plugin stopped responding");
    EXPECT_GE (juce::Time::getMillisecondCounter() - hungSince, (juce::uint32) callBoundMs - 1000u);
    for (auto* via : { &client, &other })
        EXPECT_EQ (sessionEnded (*via)["sessionId"].toString(), "hang");
    EXPECT_TRUE (bridge->waitForLog ("VB Hostile Hang (session hang) stopped responding (signal 9 (SIGKILL)", 5000)) << bridge->log();
    ASSERT_TRUE (armFile().deleteFile());
    EXPECT_TRUE ((bool) load ("hang", pluginId ("VB Hostile Hang"))["ok"]);
}

// A live player's preparation that hangs, past the call bound, once the session has settled: it is made
// on a loading thread, so meanwhile the other editor's requests are answered at once; then the worker is
// killed and the session ends; the other editor's synth renders and the id loads again.
TEST_F (Isolation, ALivePreparationThatHangsHoldsUpNoOtherSession)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    ASSERT_TRUE (armFile().create());   // VB Hostile Hang sleeps in prepareToPlay while the file exists
    loadOk ("hang", "VB Hostile Hang");
    juce::Thread::sleep (5500);   // past the settle: the live player's preparation has begun and hangs
    const auto hungSince = juce::Time::getMillisecondCounter() - 1500u;

    const auto asked = juce::Time::getMillisecondCounter();
    other.sendText (request ({ { "type", "getState" }, { "sessionId", "synth" } }));
    EXPECT_TRUE ((bool) parse (other.readType ("state", 10000))["ok"]);
    ASSERT_TRUE ((bool) loadOther ("delay", "VB Test Delay")["ok"]);
    EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 2000u) << "the other editor waited for the hung preparation";

    for (auto* via : { &client, &other })
        EXPECT_EQ (sessionEnded (*via, callBoundMs + 10000)["sessionId"].toString(), "hang");
    EXPECT_GE (juce::Time::getMillisecondCounter() - hungSince, (juce::uint32) callBoundMs - 1500u);
    EXPECT_TRUE (bridge->waitForLog ("VB Hostile Hang (session hang) stopped responding (signal 9 (SIGKILL)", 5000)) << bridge->log();
    expectOthersUnharmed ("hang");
}

// Reading the state hangs past the call bound: the state is read on a loading thread, so meanwhile the
// other editor's requests are answered at once, and the hung session's own later request waits its turn
// (answered after the state, as it was asked after it). The state request is answered as for a session
// that is gone, the session ends, and the id loads again.
TEST_F (Isolation, AStateReadThatHangsHoldsUpOnlyItsOwnSession)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    cue ("hangInGetState");
    const auto started = juce::Time::getMillisecondCounter();
    client.sendText (request ({ { "type", "getState" }, { "sessionId", "bad" } }));
    client.sendText (request ({ { "type", "getPrograms" }, { "sessionId", "bad" } }));
    juce::Thread::sleep (500);   // the worker sleeps in the plug-in's getStateInformation

    other.sendText (request ({ { "type", "getState" }, { "sessionId", "synth" } }));
    EXPECT_TRUE ((bool) parse (other.readType ("state", 10000))["ok"]);
    ASSERT_TRUE ((bool) loadOther ("delay", "VB Test Delay")["ok"]);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 2500u) << "the other editor waited for the hung state read";

    // Answered in the order asked, the event in between or after.
    std::vector<juce::var> seen;
    while (seen.size() < 3)
    {
        const auto frame = client.read (callBoundMs + 20000);
        ASSERT_TRUE (frame.isText()) << "no reply: " << frame.data;
        seen.push_back (parse (frame));
    }
    std::vector<juce::String> replies;
    for (const auto& message : seen)
        if (message["type"].toString() != "sessionEnded")
            replies.push_back (message["type"].toString());
    ASSERT_EQ (replies, (std::vector<juce::String> { "state", "programs" }));
    for (const auto& message : seen)
        if (message["type"].toString() != "sessionEnded")
            EXPECT_FALSE ((bool) message["ok"]) << juce::JSON::toString (message);
    EXPECT_GE (juce::Time::getMillisecondCounter() - started, (juce::uint32) callBoundMs);
    expectEnded ("bad", "stopped responding", "signal 9 (SIGKILL)", seen);
    expectOthersUnharmed ("bad");
}

// A state read and an unload sent at once: the state comes first and whole, then the unload's answer.
TEST_F (Isolation, AStateReadIsAnsweredBeforeTheUnloadSentRightAfterIt)
{
    loadOk ("delay", "VB Test Delay", FixtureState::delay (123));
    client.sendText (request ({ { "type", "getState" }, { "sessionId", "delay" } }));
    client.sendText (request ({ { "type", "unload" }, { "sessionId", "delay" } }));
    const auto state = parse (client.read (10000));
    EXPECT_EQ (state["type"].toString(), "state");
    EXPECT_TRUE ((bool) state["ok"]) << juce::JSON::toString (state);
    EXPECT_TRUE (state["state"].toString().isNotEmpty());
    const auto unloaded = parse (client.read (10000));
    EXPECT_EQ (unloaded["type"].toString(), "unloaded");
    EXPECT_TRUE ((bool) unloaded["ok"]) << juce::JSON::toString (unloaded);
}

// Loading the module crashes: the load is answered with ok false and a reason.
TEST_F (Isolation, ACrashLoadingTheModuleIsAFailedLoad)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    cue ("crashAtModuleLoad");
    const auto reply = load ("bad", pluginId ("VB Hostile Cue"));
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(), "VB Hostile Cue crashed while loading");
    expectEnded ("bad", "crashed", "signal 11 (SIGSEGV)");
    expectOthersUnharmed ("bad");
}

// Making the editor crashes: "openUI" is answered with ok false, and a state request for the id then
// gets the answer for an unknown session.
TEST_F (Isolation, ACrashMakingTheEditorEndsTheSession)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    cue ("crashInEditor");
    const auto shown = ask ("openUI", "bad", "uiShown");
    EXPECT_FALSE ((bool) shown["ok"]) << juce::JSON::toString (shown);
    expectEnded ("bad", "crashed", "signal 11 (SIGSEGV)");

    const auto state = ask ("getState", "bad", "state");
    EXPECT_FALSE ((bool) state["ok"]);
    EXPECT_EQ (state["state"].toString(), "");
    expectOthersUnharmed ("bad");
}

// Taking a preset file crashes (its state, as the plug-in itself exported it): "importPreset" fails with the
// reason, and only that session ends.
TEST_F (Isolation, ACrashImportingAPresetEndsOnlyItsSession)
{
    ASSERT_TRUE ((bool) loadOther ("synth", "VB Test Synth")["ok"]);
    loadOk ("bad", "VB Hostile Cue");
    const auto exported = ask ("exportPreset", "bad", "preset");
    ASSERT_TRUE ((bool) exported["ok"]) << juce::JSON::toString (exported);

    cue ("crashInSetState");
    client.sendText (request ({ { "type", "importPreset" }, { "sessionId", "bad" }, { "preset", exported["preset"] } }));
    std::vector<juce::var> seen;   // a "sessionEnded" may come first
    juce::var imported;
    while (! imported.isObject())
    {
        const auto frame = client.read (20000);
        ASSERT_TRUE (frame.isText());
        const auto message = parse (frame);
        (message["type"] == "presetImported" ? imported : seen.emplace_back()) = message;
    }
    EXPECT_FALSE ((bool) imported["ok"]);
    EXPECT_EQ (imported["error"].toString(), "Plugin crashed");
    expectEnded ("bad", "crashed", "signal 11 (SIGSEGV)", seen);
    expectOthersUnharmed ("bad");
}

// A worker that hangs while the bridge waits for it: a quit request still ends the program within its
// bound. The hang is in a prepare that never returns (the render thread waits for it as an effect
// render starts, a loading thread as the live player is prepared), or in a state restore while loading
// (a loading thread waits for it).
class IsolationQuit : public Isolation, public ::testing::WithParamInterface<const char*> {};

TEST_P (IsolationQuit, QuitWithAHungWorkerExitsWithinItsBound)
{
    if (juce::String (GetParam()) == "prepare")
    {
        startRenderHungInPreparation();
    }
    else
    {
        cue ("hangInSetState");
        sendLoad (client, "hang", pluginId ("VB Hostile Cue"), FixtureState::fromPluginXml ("<FixtureHostileState/>"));
        ASSERT_TRUE (bridge->waitForLog (R"(recv: {"type": "load", "sessionId": "hang")", 5000)) << bridge->log();
        juce::Thread::sleep (1500);   // the worker has loaded the plug-in and sleeps in its restore
    }

    const auto started = juce::Time::getMillisecondCounter();
    const auto status = bridge->stop (SIGTERM, 30000);
    ASSERT_NE (status, -1) << "did not quit";
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 15000u);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P (Hangs, IsolationQuit, ::testing::Values ("prepare", "restore"));

namespace
{
/** Whether the process holds a connection to the X server: one of its sockets is the peer of a socket
    the server accepted on its /tmp/.X11-unix path (as `ss -x` lists them). */
bool connectedToDisplay (pid_t pid)
{
    std::set<juce::String> ours;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/fd", error))
        if (const juce::String target (std::filesystem::read_symlink (fd.path(), error).string()); target.startsWith ("socket:["))
            ours.insert (target.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false));

    juce::ChildProcess ss;
    if (! ss.start ("ss -xa"))
        return false;
    for (const auto& line : juce::StringArray::fromLines (ss.readAllProcessOutput()))
    {
        // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
        auto fields = juce::StringArray::fromTokens (line, " ", "");
        fields.removeEmptyStrings();
        if (fields.size() >= 8 && fields[4].contains (".X11-unix") && ours.count (fields[7]) > 0)
            return true;
    }
    return false;
}
}

// A worker opens no connection to the display (X allows about 256 clients) until its editor is shown.
// (Debian's ZamComp is not built with JUCE: a JUCE plug-in's own copy of JUCE connects as it is made.)
TEST_F (Isolation, AWorkerConnectsToTheDisplayOnlyForItsEditor)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs the test stack's X server";
    ASSERT_TRUE ((bool) loadOther ("synth", "ZamComp")["ok"]);
    const auto workers = bridge->workers();
    ASSERT_EQ (workers.size(), 1u) << "pid " << bridge->processId();
    EXPECT_TRUE (connectedToDisplay (bridge->processId())) << "the check sees the bridge's own connection";
    EXPECT_FALSE (connectedToDisplay (workers.front()));

    EXPECT_TRUE ((bool) ask ("openUI", "synth", "uiShown")["ok"]);
    EXPECT_TRUE (connectedToDisplay (workers.front()));
}
