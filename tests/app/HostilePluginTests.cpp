// Plug-ins that misbehave at load time or report absurd values, against the real program: what the
// bridge refuses, what it survives, and that one hostile plug-in costs nobody else their session.
// Also the bound on effect uploads waiting for the render worker.
#include "RenderFixture.h"
#include <csignal>
#include <sys/wait.h>

namespace
{
constexpr int hangMs = 2500;            // VB Hostile Hang's prepareToPlay
constexpr int queuedUploadBound = 1000000;
}

/*  A bridge whose catalogue holds the hostile fixtures next to ours. Their misbehaviour is armed (the arm
    file is made) only after the scan has listed them, since a scan makes instances too. */
class Hostile : public RenderFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
        for (const auto* bundle : { vb::fixtures::hostileThrowBundle, vb::fixtures::hostileCrashBundle,
                                    vb::fixtures::hostileHangBundle, vb::fixtures::hostileChannelsBundle,
                                    vb::fixtures::hostileLatencyBundle })
            h.installPlugin (juce::File (bundle));
    }

    std::map<std::string, std::string> environment() override
    {
        return { { "VB_PLUGINS_IN_PROCESS", "0" },   // each plug-in in a worker of its own
                 { "VB_HOSTILE_HANG_MS", std::to_string (hangMs) },
                 { "VB_HOSTILE_ARM_FILE", armFile().getFullPathName().toStdString() },
                 { "BRIDGE_MAX_QUEUED_UPLOAD_BYTES", std::to_string (queuedUploadBound) } };
    }

    void SetUp() override
    {
        BridgeFixture::SetUp();
        ASSERT_TRUE (bridge->waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000)) << bridge->log();
        ASSERT_TRUE (armFile().create());
        ASSERT_TRUE (client.connect (bridgePort));
    }

    juce::File armFile() const { return home.path().getChildFile ("hostile-armed"); }

    void note (const char* type, const juce::String& sessionId)
    {
        client.sendText (request ({ { "type", type }, { "sessionId", sessionId }, { "pitch", 60 }, { "vel", 100 } }));
    }

    /** The bridge answers and still plays our own fixtures. */
    void expectStillServing()
    {
        ASSERT_TRUE (bridge->isRunning()) << bridge->log();
        loadOk ("after", "VB Test Delay");
        const auto reply = renderFx ("after", makeWav (noise (2, 2000), {}));
        EXPECT_TRUE (reply.ok()) << reply.describe();
        EXPECT_EQ (reply.frames(), 2000);
    }
};

// A constructor that throws is a failed load with a reason; the bridge goes on as before.
TEST_F (Hostile, AConstructorThatThrowsIsAFailedLoad)
{
    const auto reply = load ("throw", pluginId ("VB Hostile Throw"));
    ASSERT_EQ (reply["type"].toString(), "loaded") << juce::JSON::toString (reply);
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(),
               "Plugin failed while loading (it threw an exception: VB Hostile Throw refuses to be made)");

    expectStillServing();
    EXPECT_FALSE (bridge->log().contains ("Loaded VB Hostile Throw"));
}

// A constructor that crashes takes only its worker process with it: the load fails with a reason, every
// connection hears the session ended, and the bridge serves on.
TEST_F (Hostile, AConstructorThatCrashesIsAFailedLoad)
{
    const auto reply = load ("crash", pluginId ("VB Hostile Crash"));
    ASSERT_EQ (reply["type"].toString(), "loaded") << juce::JSON::toString (reply);
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(), "VB Hostile Crash crashed while loading");
    const auto ended = parse (client.readType ("sessionEnded", 5000));
    EXPECT_EQ (ended["sessionId"].toString(), "crash");
    EXPECT_EQ (ended["reason"].toString(), "crashed");
    EXPECT_TRUE (bridge->log().contains ("VB Hostile Crash (session crash) crashed (signal 11 (SIGSEGV))")) << bridge->log();

    expectStillServing();
}

/*  The same bridge with the plug-ins inside its own process (VB_PLUGINS_IN_PROCESS), where a crash
    cannot be contained. */
class HostileInProcess : public Hostile
{
protected:
    std::map<std::string, std::string> environment() override
    {
        auto variables = Hostile::environment();
        variables["VB_PLUGINS_IN_PROCESS"] = "1";
        return variables;
    }
};

// In process a constructor that crashes takes the process with it; the crash is reported in the log and
// the next start serves normally.
TEST_F (HostileInProcess, AConstructorThatCrashesIsReportedAndTheNextStartWorks)
{
    client.sendText (request ({ { "type", "load" }, { "sessionId", "crash" }, { "pluginId", pluginId ("VB Hostile Crash") } }));
    const auto status = bridge->waitForExit (20000);
    ASSERT_NE (status, -1) << "still running";
    EXPECT_TRUE (WIFSIGNALED (status) || WEXITSTATUS (status) != 0) << status;
    EXPECT_TRUE (bridge->log().contains ("CRASH!")) << bridge->log();

    ASSERT_TRUE (armFile().deleteFile());
    bridge = std::make_unique<BridgeProcess> (home.path(), environment());
    ASSERT_TRUE (bridge->startAndWaitUntilServing()) << bridge->log();
    ASSERT_TRUE (client.connect (bridgePort));
    expectStillServing();
}

// 384 channels each way: live notes, an instrument render and an effect render all go through, with the
// result on channels 0 and 1.
TEST_F (Hostile, AbsurdChannelCountsPlayAndRender)
{
    loadOk ("wide", "VB Hostile Channels");
    ASSERT_TRUE (bridge->waitForLog ("Loaded VB Hostile Channels (session wide)", 5000));

    const auto clip = noise (2, 3000);
    const auto fx = renderFx ("wide", makeWav (clip, {}));
    ASSERT_TRUE (fx.ok()) << fx.describe();
    ASSERT_EQ (fx.frames(), 3000);
    EXPECT_EQ (fx.audio.getSample (1, 2999), clip.getSample (1, 2999));

    const auto rendered = render (R"({"type":"render","sessionId":"wide","requestId":"r","durationSec":0.1,"tailSec":0})");
    ASSERT_TRUE (rendered.ok()) << rendered.describe();
    EXPECT_EQ (rendered.frames(), 4410);

    // The live player has attached by now (the renders waited out the settle): play through it.
    note ("noteOn", "wide");
    juce::Thread::sleep (300);
    note ("noteOff", "wide");
    expectStillServing();
}

// A latency of 2^31 - 1 samples would keep the worker busy for millions of blocks: refused at once.
TEST_F (Hostile, AnEffectRenderRefusesALatencyAboveThirtyMinutes)
{
    loadOk ("late", "VB Hostile Latency");
    const auto started = juce::Time::getMillisecondCounter();
    const auto reply = renderFx ("late", makeWav (noise (2, 1000), {}));
    ASSERT_TRUE (reply.arrived);
    EXPECT_FALSE (reply.ok());
    EXPECT_EQ (reply.error(), "Plugin latency above 30 minutes");
    EXPECT_EQ (reply.frame.size(), 4 + (size_t) reply.headerLength) << "no payload";
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 15000u) << "settle plus a refusal, not a grind";
    EXPECT_TRUE (bridge->waitForLog ("Fx processing failed (late): Plugin latency above 30 minutes", 5000)); // written after the reply

    // The instance was handed back: the next request to the session is answered as usual.
    const auto again = renderFx ("late", makeWav (noise (2, 1000), {}));
    EXPECT_EQ (again.error(), "Plugin latency above 30 minutes");
    expectStillServing();
}

// A prepareToPlay that hangs for less than the bound on a plug-in's answer holds up the message thread for
// as long as it hangs, but every request is answered once it returns, and the bridge quits cleanly after.
TEST_F (Hostile, APrepareThatHangsDelaysButLosesNothing)
{
    loadOk ("hang", "VB Hostile Hang");
    // The offline pass prepares once, the live player (attached after the settle) once more on resume.
    const auto reply = renderFx ("hang", makeWav (noise (2, 1000), {}), 0.0, "fx", 60000);
    ASSERT_TRUE (reply.ok()) << reply.describe();
    EXPECT_EQ (reply.frames(), 1000);
    expectStillServing();

    const auto status = bridge->stop (SIGTERM, 20000);
    ASSERT_NE (status, -1) << "did not quit";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    EXPECT_FALSE (bridge->log().contains ("CRASH!")) << bridge->log();
}

// Uploads waiting for the render worker keep their payloads: past the bound a new one is refused at once,
// and the room comes back as the waiting jobs start.
TEST_F (Hostile, QueuedUploadsAreBounded)
{
    loadOk ("delay", "VB Test Delay");
    const auto upload = makeWav (noise (2, 50000), {});   // 400 KB: two fit under the bound, three do not
    ASSERT_GT (upload.getSize() * 3, (size_t) queuedUploadBound);
    ASSERT_LT (upload.getSize() * 2, (size_t) queuedUploadBound);

    const auto send = [&] (const char* requestId)
    {
        const auto header = request ({ { "type", "renderFx" }, { "sessionId", "delay" }, { "requestId", requestId }, { "tailSec", 0 } });
        client.sendBinary (binaryFrame (header, upload.getData(), upload.getSize()));
    };

    // The first job waits out the session's settle on the worker; three more queue behind it.
    send ("running");
    ASSERT_TRUE (bridge->waitForLog ("recv: renderFx delay", 5000));
    juce::Thread::sleep (500);
    send ("queued1");
    send ("queued2");
    send ("refused");

    std::map<juce::String, Reply> replies;
    std::vector<juce::String> order;
    for (int i = 0; i < 4; ++i)
    {
        auto reply = readReply (client, 30000);
        ASSERT_TRUE (reply.arrived) << i;
        const auto id = reply.header["requestId"].toString();
        order.push_back (id);
        replies[id] = std::move (reply);
    }

    EXPECT_EQ (order.front(), "refused") << "refused at once, not after the queue";
    EXPECT_FALSE (replies["refused"].ok());
    EXPECT_EQ (replies["refused"].error(), "Too many uploads waiting to be processed");
    EXPECT_EQ (replies["refused"].header["type"].toString(), "render");
    EXPECT_EQ (replies["refused"].frame.size(), 4 + (size_t) replies["refused"].headerLength) << "no payload";
    for (const auto* id : { "running", "queued1", "queued2" })
    {
        EXPECT_TRUE (replies[id].ok()) << id << ": " << replies[id].describe();
        EXPECT_EQ (replies[id].frames(), 50000) << id;
    }
    EXPECT_TRUE (bridge->log().contains ("Fx processing failed (delay): Too many uploads waiting to be processed"));

    // Nothing waits now: the bound counts only what is queued, so the next three go through again.
    for (const auto* id : { "again1", "again2" })
    {
        send (id);
        const auto reply = readReply (client, 30000);
        EXPECT_TRUE (reply.ok()) << id << ": " << reply.describe();
    }
}
