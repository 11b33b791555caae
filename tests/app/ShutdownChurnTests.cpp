// Leaving and quitting right after a busy stretch: eight editors load and unload sessions, open and
// close their editors and play notes while live players run on JACK, then all of them leave at once and
// a quit request (SIGTERM) follows at once. The program must end cleanly within 20 s, every time: the
// unloads the leaving connections start are still on their way out when the shut-down begins, which is
// where a session's last reference can end up on the wrong thread and hang the exit.
#include "JackServer.h"
#include "Process.h"
#include "SessionFixture.h"
#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>

namespace
{
constexpr int editors = 8;
constexpr int rounds = 3;
constexpr int churnMs = 20000;
constexpr int exitWithinMs = 20000;

/** What one editor does, at random (seeded, so a failing round can be told apart in the log). */
class ChurningEditor
{
public:
    ChurningEditor (int index, std::vector<juce::String> pluginIds, std::atomic<bool>& stopFlag)
        : editor (index), plugins (std::move (pluginIds)), stop (stopFlag), random (index * 7919 + 17) {}

    bool connect() { return client.connect (41890); }

    /** Runs until told to stop; returns what went wrong (empty if nothing). */
    std::string run()
    {
        while (! stop)
        {
            // Between two and twelve sessions per editor, most living long enough to get their live player.
            const auto roll = random.nextInt (100);
            if (sessions.size() < 2 || (roll < 25 && sessions.size() < 12))
                loadOne();
            else if (roll < 40)
                unloadOne();
            else if (roll < 55)
                toggleEditor();
            else
                playNote();

            if (! problem.empty())
                return problem;
            juce::Thread::sleep (random.nextInt (150));
        }
        return {};
    }

    /** Leaves without unloading anything: the bridge releases the connection's sessions. */
    void leave() { client.close (2000); }

private:
    juce::var expect (const std::string& type, const juce::String& sessionId)
    {
        const auto frame = client.readType (type, 30000);
        if (! frame.isText())
        {
            problem = "editor " + std::to_string (editor) + ": no \"" + type + "\" reply for " + sessionId.toStdString();
            return {};
        }
        return juce::JSON::parse (juce::String (frame.data));
    }

    juce::String pick() { return sessions[(size_t) random.nextInt ((int) sessions.size())]; }

    void loadOne()
    {
        const auto id = "e" + juce::String (editor) + "-" + juce::String (nextSession++);
        const auto& plugin = plugins[(size_t) random.nextInt ((int) plugins.size())];
        client.sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", id }, { "pluginId", plugin } }));
        if ((bool) expect ("loaded", id)["ok"])
            sessions.push_back (id);
    }

    void unloadOne()
    {
        const auto id = pick();
        client.sendText (WireHelpers::request ({ { "type", "unload" }, { "sessionId", id } }));
        expect ("unloaded", id);
        sessions.erase (std::find (sessions.begin(), sessions.end(), id));
    }

    void toggleEditor()
    {
        const auto id = pick();
        const bool open = random.nextBool();
        client.sendText (WireHelpers::request ({ { "type", open ? "openUI" : "closeUI" }, { "sessionId", id } }));
        expect (open ? "uiShown" : "uiHidden", id);
    }

    void playNote()
    {
        const auto id = pick();
        const auto pitch = 48 + random.nextInt (24);
        client.sendText (WireHelpers::request ({ { "type", "noteOn" }, { "sessionId", id }, { "pitch", pitch }, { "vel", 100 } }));
        juce::Thread::sleep (random.nextInt (80));
        client.sendText (WireHelpers::request ({ { "type", "noteOff" }, { "sessionId", id }, { "pitch", pitch } }));
    }

    const int editor;
    const std::vector<juce::String> plugins;
    std::atomic<bool>& stop;
    juce::Random random;
    WsTestClient client;
    std::vector<juce::String> sessions;
    int nextSession = 0;
    std::string problem;
};

/** Every thread's stack of a process that does not end, through gdb when it is installed. */
std::string backtraceOf (pid_t pid)
{
    if (! juce::File ("/usr/bin/gdb").existsAsFile())
        return "(gdb not installed: no backtrace)";
    Process::Options options;
    options.standardError = Process::Output::capture;
    const auto gdb = Process::run ({ "gdb", "-p", std::to_string (pid), "-batch", "-ex", "thread apply all bt" }, std::chrono::minutes (2), options);
    if (! gdb.started)
        return "(gdb did not start)";
    return gdb.output;
}
}

class ShutdownChurn : public SessionFixture
{
protected:
    void SetUp() override
    {
        juce::String problem;
        ASSERT_TRUE (JackServer::ensureRunning (problem)) << problem;
        SessionFixture::SetUp();
    }

    /** One round against a running bridge: churn, leave, quit; the bridge has ended when this returns. */
    void churnLeaveAndQuit (BridgeProcess& running, int round)
    {
        WsTestClient lister;
        ASSERT_TRUE (lister.connect (bridgePort));
        std::vector<juce::String> pluginIds;
        for (const auto* name : { "VB Test Synth", "VB Test Delay", "VB Fragile Synth", "VB Note Meter", "ZamComp" })
        {
            pluginIds.push_back (pluginIdIn (lister, name));
            ASSERT_TRUE (pluginIds.back().isNotEmpty()) << name;
        }
        lister.close();

        std::atomic<bool> stop { false };
        std::vector<std::unique_ptr<ChurningEditor>> churners;
        for (int e = 0; e < editors; ++e)
        {
            churners.push_back (std::make_unique<ChurningEditor> (round * editors + e, pluginIds, stop));
            ASSERT_TRUE (churners.back()->connect()) << "editor " << e;
        }

        std::vector<std::string> problems (editors);
        std::vector<std::thread> threads;
        for (int e = 0; e < editors; ++e)
            threads.emplace_back ([&, e] { problems[(size_t) e] = churners[(size_t) e]->run(); });

        juce::Thread::sleep (churnMs);
        stop = true;
        for (auto& t : threads)
            t.join();
        for (const auto& p : problems)
            EXPECT_TRUE (p.empty()) << "round " << round << ": " << p;

        // Everybody leaves at once, and the quit request follows straight away.
        std::vector<std::thread> leaving;
        for (auto& c : churners)
            leaving.emplace_back ([&c] { c->leave(); });
        for (auto& t : leaving)
            t.join();
        const auto pid = running.processId();
        ::kill (pid, SIGTERM);

        const auto status = running.waitForExit (exitWithinMs);
        if (status == -1)
        {
            const auto stacks = backtraceOf (pid);
            juce::File ("/tmp/vb-shutdown-hang-" + juce::String ((int) pid) + ".txt").replaceWithText (stacks);
            ADD_FAILURE() << "round " << round << ": still running " << exitWithinMs << " ms after SIGTERM; stacks in /tmp/vb-shutdown-hang-"
                          << pid << ".txt\n" << stacks.substr (0, 20000);
            running.stop (SIGKILL, 5000);
            return;
        }
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "round " << round << ": wait status " << status;
        EXPECT_FALSE (running.log().contains ("CRASH!")) << "round " << round << ":\n" << running.log();
    }
};

TEST_F (ShutdownChurn, QuittingRightAfterEditorsLeaveABusyBridgeEndsCleanly)
{
    churnLeaveAndQuit (*bridge, 0);

    for (int round = 1; round < rounds && ! HasFatalFailure(); ++round)
    {
        TempHome roundHome;
        makeHome (roundHome);
        BridgeProcess roundBridge (roundHome.path(), environment());
        ASSERT_TRUE (roundBridge.startAndWaitUntilServing());
        churnLeaveAndQuit (roundBridge, round);
    }
}
