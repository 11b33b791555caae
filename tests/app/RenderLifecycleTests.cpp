// Renders meeting the rest of the program's life: a live player that plays while its session renders
// (recorded off a real JACK server), a quit while a render runs or waits out its settle time, and a
// render the machine has no memory for.
#include "SanitizerBuild.h"
#include "JackCapture.h"
#include "JackServer.h"
#include "Process.h"
#include "RenderFixture.h"
#include <csignal>
#include <sys/wait.h>

class RenderLifecycle : public RenderFixture
{
protected:
    void SetUp() override
    {
        juce::String problem;
        ASSERT_TRUE (JackServer::ensureRunning (problem)) << problem;
        RenderFixture::SetUp();
    }

    void note (bool isOn, const char* sessionId, int pitch)
    {
        client.sendText (request ({ { "type", isOn ? "noteOn" : "noteOff" }, { "sessionId", sessionId }, { "pitch", pitch }, { "vel", 100 } }));
    }

    /** Stretches of sound in a recording (seconds from its start), with gaps under 50 ms bridged. */
    static std::vector<std::pair<double, double>> soundingStretches (const JackCapture::Recording& recording)
    {
        std::vector<std::pair<double, double>> stretches;
        const auto& audio = recording.audio;
        const int gap = (int) (recording.sampleRate * 0.05);
        int start = -1, last = -1;
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            if (std::abs (audio.getSample (0, i)) <= 1.0e-4f)
                continue;
            if (start >= 0 && i - last > gap)
            {
                stretches.emplace_back (start / recording.sampleRate, last / recording.sampleRate);
                start = -1;
            }
            if (start < 0)
                start = i;
            last = i;
        }
        if (start >= 0)
            stretches.emplace_back (start / recording.sampleRate, last / recording.sampleRate);
        return stretches;
    }
};

// The session's live output goes silent for the render and plays again afterwards; a render that fails
// ("Empty render window") resumes it too. Notes are played again after each render, since preparing the
// instance (offline, and again for live playback) silences what it held.
TEST_F (RenderLifecycle, LiveOutputIsSilentDuringARenderAndPlaysAfterEveryRender)
{
    loadOk ("live", "VB Test Synth");
    JackCapture capture (home.path().getChildFile ("heard.wav"));
    ASSERT_TRUE (capture.start()) << "jack_capture did not start recording";
    juce::Thread::sleep (5000);   // the live player is attached 4 s after the load

    note (true, "live", 69);
    juce::Thread::sleep (1000);
    const auto rendered = render (R"({"type":"render","sessionId":"live","requestId":"long","sampleRate":8000,"durationSec":600,"tailSec":0,"notes":[{"d":100000}]})");
    ASSERT_TRUE (rendered.ok()) << rendered.describe();
    const auto renderMs = (int) rendered.header["renderMs"];

    note (true, "live", 69);
    juce::Thread::sleep (1000);
    const auto failed = render (R"({"type":"render","sessionId":"live","requestId":"empty","tailSec":0})");
    EXPECT_EQ (failed.error(), "Empty render window");
    note (true, "live", 69);
    juce::Thread::sleep (1000);
    note (false, "live", 69);
    juce::Thread::sleep (1500);   // under load the audio server's clock falls behind the wall clock
    ASSERT_TRUE (capture.stop());

    const auto stretches = soundingStretches (capture.read());
    std::string described;
    for (const auto& [from, to] : stretches)
        described += juce::String::formatted (" %.3f-%.3f s", from, to).toStdString();
    ASSERT_EQ (stretches.size(), 2u) << "sounding:" << described << ", render " << renderMs << " ms";
    const auto silence = stretches[1].first - stretches[0].second;
    EXPECT_GT (silence, 0.5 * renderMs / 1000.0) << described;
    EXPECT_GT (stretches[1].second - stretches[1].first, 1.5) << "sounding after both renders:" << described;
    std::printf ("[ figures  ] render %d ms; live output silent for %.3f s (recording clock)\n", renderMs, silence);
}

// A quit request (SIGTERM) while a render waits out its settle time, and while a long render runs: the
// program ends within 20 s, normally, and leaves no crash report.
TEST_F (RenderLifecycle, AQuitDuringARenderEndsTheProgramPromptly)
{
    struct Case { const char* name; int quitAfterMs; };
    const Case cases[] = {
        { "during the settle wait", 1000 },
        { "during a 30-minute render", 7000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (bridge == nullptr)
        {
            bridge = std::make_unique<BridgeProcess> (home.path(), environment());
            ASSERT_TRUE (bridge->startAndWaitUntilServing());
        }
        WsTestClient editor;
        ASSERT_TRUE (editor.connect (bridgePort));
        ASSERT_TRUE ((bool) load (editor, "long", pluginIdIn (editor, "VB Note Meter"))["ok"]);
        editor.sendText (R"({"type":"render","sessionId":"long","durationSec":1790,"tailSec":6,"notes":[{"d":100000}]})");
        juce::Thread::sleep (c.quitAfterMs);

        const auto started = juce::Time::getMillisecondCounter();
        const auto status = bridge->stop (SIGTERM, 20000);
        const auto tookMs = (int) (juce::Time::getMillisecondCounter() - started);
        ASSERT_GE (status, 0) << "still running 20 s after the quit request";
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
        const auto log = bridge->log();
        EXPECT_FALSE (log.contains ("CRASH!")) << log;
        std::printf ("[ figures  ] quit %s: ended after %d ms\n", c.name, tookMs);
        bridge.reset();
    }
}

// A render whose buffers cannot be had fails with a clear error, and the program carries on.
TEST_F (RenderLifecycle, ARenderWithoutMemoryForItsBuffersFailsClearly)
{
    if (VB_SANITIZED)
        GTEST_SKIP() << "a sanitizer's allocator ends the program when the address space runs out";
    loadOk ("big", "VB Note Meter");
    ASSERT_TRUE (render (R"({"type":"render","sessionId":"big","durationSec":0.1,"tailSec":0})").ok());

    // Address space for what runs now plus 1 GiB; 30 minutes at 384 kHz would need 5.5 GB of output buffer.
    const auto status = juce::File ("/proc/" + juce::String (bridge->processId()) + "/status").loadFileAsString();
    const auto sizeKb = status.fromFirstOccurrenceOf ("VmSize:", false, false).trim().getLargeIntValue();
    ASSERT_GT (sizeKb, 0);
    Process::Options options;
    options.standardError = Process::Output::capture;
    const auto prlimit = Process::run ({ "prlimit", "--pid", std::to_string (bridge->processId()),
                                         "--as=" + std::to_string ((sizeKb + 1024 * 1024) * 1024) },
                                       std::chrono::milliseconds (5000), options);
    ASSERT_EQ (prlimit.exitCode(), 0) << prlimit.output;

    const auto reply = render (R"({"type":"render","sessionId":"big","sampleRate":384000,"durationSec":1790,"tailSec":6})");
    ASSERT_TRUE (reply.arrived);
    EXPECT_EQ (reply.error(), "Not enough memory for this render");
    EXPECT_TRUE (bridge->waitForLog ("Render failed (big): Not enough memory for this render", 5000)) << bridge->log();

    const auto after = render (R"({"type":"render","sessionId":"big","durationSec":0.1,"tailSec":0})");
    EXPECT_TRUE (after.ok()) << after.describe();
    EXPECT_EQ (after.frames(), 4410);
    EXPECT_TRUE (bridge->isRunning());
}
