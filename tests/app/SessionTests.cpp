// Sessions over the wire: loading, unloading, state, the fragile-engine rules and the release of a closed
// connection's sessions, against the real program with real plug-ins.
#include "SessionFixture.h"
#include <csignal>
#include <sys/wait.h>

namespace
{
const juce::String ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
}

using Sessions = SessionFixture;

TEST_F (Sessions, LoadedRepliesDescribeTheInstanceAndUnloadAnswersOnlyOnce)
{
    struct Case { const char* plugin; const char* id; bool hasEditor; bool renderOnly; };
    for (const auto& c : { Case { "VB Test Synth", "synth", true, false },
                           Case { "VB Test Delay", "delay", false, false },
                           Case { "ZamComp", "zam", true, false },
                           Case { "VB Fragile Synth", "fragile", true, true } })
    {
        const auto loaded = load (c.id, pluginId (c.plugin));
        EXPECT_EQ (juce::JSON::toString (loaded, true),
                   juce::String ("{\"type\": \"loaded\", \"sessionId\": \"") + c.id + "\", \"ok\": true, \"name\": \"" + c.plugin
                       + "\", \"hasEditor\": " + (c.hasEditor ? "true" : "false") + ", \"renderOnly\": " + (c.renderOnly ? "true" : "false") + "}");
        EXPECT_TRUE (bridge->log().contains (juce::String ("Loaded ") + c.plugin + " (session " + c.id + ")"));
    }
    EXPECT_TRUE (bridge->log().contains ("VB Fragile Synth uses the fragile-engine protocol (long settle; silent while its window is open)"));

    EXPECT_TRUE ((bool) ask ("unload", "synth", "unloaded")["ok"]);
    EXPECT_FALSE ((bool) ask ("unload", "synth", "unloaded")["ok"]);
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Test Synth (session synth)", 10000));
    EXPECT_TRUE (bridge->log().contains ("Unloading VB Test Synth (session synth)" + ellipsis));
}

TEST_F (Sessions, AnUnknownPluginIdFailsAndLeavesTheExistingSessionAlone)
{
    const auto id = pluginId ("VB Test Synth");
    ASSERT_TRUE ((bool) load ("s", id)["ok"]);

    for (const auto& wrong : { juce::String ("no-such-plugin"), id.toUpperCase(), juce::String() })
    {
        const auto loaded = load ("s", wrong);
        EXPECT_FALSE ((bool) loaded["ok"]);
        EXPECT_EQ (loaded["error"].toString(), "Plugin not found " + dash + " try rescanning");
        EXPECT_FALSE (loaded.hasProperty ("name"));
    }
    EXPECT_TRUE ((bool) ask ("getState", "s", "state")["ok"]) << "the old session under the id still works";
}

TEST_F (Sessions, StateFetchedFromOneSessionRestoresInANewOne)
{
    ASSERT_TRUE ((bool) load ("a", pluginId ("ZamComp"))["ok"]);
    const auto state = ask ("getState", "a", "state");
    EXPECT_TRUE ((bool) state["ok"]);
    const auto text = state["state"].toString();
    ASSERT_TRUE (text.isNotEmpty());
    juce::MemoryOutputStream decoded;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (decoded, text)) << "standard base64";

    ASSERT_TRUE ((bool) load ("b", pluginId ("ZamComp"), text)["ok"]);
    EXPECT_EQ (ask ("getState", "b", "state")["state"].toString(), text);

    // The three lines of a "getState". "sent" is written after the reply goes out, so it may still be on its
    // way, and the next request's "recv:" line (written as it arrives, on its connection's thread) may come
    // before it.
    const auto expectStateLines = [this] (const juce::String& sessionId, int length)
    {
        const juce::String fetched ("getState: begin " + sessionId + "\ngetState: got " + juce::String (length) + " b64 chars\n");
        ASSERT_TRUE (bridge->waitForLog (fetched, 5000)) << bridge->log();
        EXPECT_TRUE (bridge->waitForLog ("getState: sent", 5000, bridge->log().lastIndexOf (fetched))) << bridge->log();
    };
    expectStateLines ("a", text.length());

    // Unknown id: ok false, empty state, the same three lines.
    const auto unknown = ask ("getState", "nobody", "state");
    EXPECT_EQ (juce::JSON::toString (unknown, true), R"({"type": "state", "sessionId": "nobody", "ok": false, "state": ""})");
    expectStateLines ("nobody", 0);

    // Text that is not base64 is not reported: the session is made all the same.
    EXPECT_TRUE ((bool) load ("c", pluginId ("VB Test Synth"), "%%% not base64 %%%")["ok"]);
}

TEST_F (Sessions, LoadingIntoAUsedIdReplacesTheOldSession)
{
    ASSERT_TRUE ((bool) load ("x", pluginId ("VB Test Synth"))["ok"]);
    ASSERT_TRUE ((bool) load ("x", pluginId ("VB Test Delay"))["ok"]);
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Test Synth (session x)", 10000));
    EXPECT_TRUE ((bool) ask ("unload", "x", "unloaded")["ok"]);
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Test Delay (session x)", 10000));
}

/*  Each plug-in loads in a worker of its own, off the message thread, and a slow one takes its time; loads
    into one id still arrive, and are answered, in the order they were asked for, so the last one holds the
    id, and an unload cancels the loads asked for before it only. VB Slow Scan takes two seconds to load its
    module in every worker. */
class SessionsWithASlowLoad : public Sessions
{
protected:
    void prepareHome (TempHome& h) override
    {
        Sessions::prepareHome (h);
        h.installPlugin (juce::File (vb::fixtures::slowScanBundle));
    }
    std::map<std::string, std::string> environment() override { return { { "VB_SLOW_SCAN_MS", "2000" } }; }
};

TEST_F (SessionsWithASlowLoad, LoadsIntoOneIdAreAnsweredInTheirOrderAndTheLastHoldsIt)
{
    const auto slow = pluginId ("VB Slow Scan"), delay = pluginId ("VB Test Delay");

    // Two loads into one id: the slow first one is answered first, and the quick second one replaces it.
    sendLoad (client, "x", slow);
    sendLoad (client, "x", delay);
    for (const auto* name : { "VB Slow Scan", "VB Test Delay" })
    {
        const auto loaded = parse (client.readType ("loaded", 30000));
        EXPECT_TRUE ((bool) loaded["ok"]) << juce::JSON::toString (loaded);
        EXPECT_EQ (loaded["name"].toString(), name);
    }
    EXPECT_TRUE (bridge->waitForLog ("Unloaded VB Slow Scan (session x)", 10000));

    // A load, an unload and a load again: the unload finds no session yet and cancels the first load only.
    sendLoad (client, "y", slow);
    client.sendText (request ({ { "type", "unload" }, { "sessionId", "y" } }));
    sendLoad (client, "y", delay);
    EXPECT_FALSE ((bool) parse (client.readType ("unloaded", 10000))["ok"]);
    const auto cancelled = parse (client.readType ("loaded", 30000));
    EXPECT_FALSE ((bool) cancelled["ok"]);
    EXPECT_EQ (cancelled["error"].toString(), "Unloaded before the plug-in finished loading");
    const auto last = parse (client.readType ("loaded", 30000));
    EXPECT_TRUE ((bool) last["ok"]) << juce::JSON::toString (last);
    EXPECT_EQ (last["name"].toString(), "VB Test Delay");

    for (const auto* id : { "x", "y" })
        EXPECT_TRUE ((bool) ask ("getState", id, "state")["ok"]) << id;
    EXPECT_FALSE (bridge->log().contains ("Loaded VB Slow Scan (session y)")) << bridge->log();
    EXPECT_TRUE (bridge->log().contains ("Loaded VB Test Delay (session y)"));
}

// With the plug-ins in the bridge's process, instance creation waits while a scan is inside a plug-in
// file, and an unload sent right after the load then overtakes it. Either way no session may live on
// under the id.
class SessionsInProcess : public Sessions
{
protected:
    std::map<std::string, std::string> environment() override { return { { "VB_PLUGINS_IN_PROCESS", "1" } }; }
};

TEST_F (SessionsInProcess, AnUnloadThatOvertakesItsLoadRetiresTheLateInstance)
{
    const auto scanFinished = juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ");
    int overtaken = 0;
    for (int round = 0; round < 6 && overtaken == 0; ++round)
    {
        const auto scansBefore = countInLog (scanFinished);
        client.sendText (R"({"type":"scan","rescan":true})");

        // Wait until the rescan has found ZamComp again and is busy with the files after it.
        juce::String id;
        while (id.isEmpty())
        {
            const auto frame = client.readType ("plugins", 60000);
            ASSERT_TRUE (frame.isText());
            const auto message = parse (frame);
            if (! (bool) message["scanning"] || message["scanningFile"].toString().isEmpty())
                continue;
            for (const auto& entry : *message["plugins"].getArray())
                if (entry["name"].toString() == "ZamComp")
                    id = entry["id"].toString();
        }

        client.sendText (request ({ { "type", "load" }, { "sessionId", "late" }, { "pluginId", id } }));
        client.sendText (request ({ { "type", "unload" }, { "sessionId", "late" } }));
        const bool unloaded = (bool) parse (client.readType ("unloaded", 10000))["ok"];
        const auto loaded = parse (client.readType ("loaded", 30000));
        if (! unloaded)
        {
            ++overtaken;
            EXPECT_FALSE ((bool) loaded["ok"]);
            EXPECT_EQ (loaded["error"].toString(), "Unloaded before the plug-in finished loading");
        }
        EXPECT_FALSE ((bool) ask ("getState", "late", "state")["ok"]);
        ASSERT_TRUE (waitForCount (scanFinished, scansBefore + 1, 120000));
    }
    EXPECT_GT (overtaken, 0) << "the late arrival was never exercised";
}

TEST_F (Sessions, FragilePluginsPlayOneChannelAtATimeAndWaitForTheirRelease)
{
    const auto fragile = pluginId ("VB Fragile Synth");
    ASSERT_TRUE ((bool) load ("f1", fragile)["ok"]);

    const auto second = load ("f2", fragile);
    EXPECT_FALSE ((bool) second["ok"]);
    EXPECT_EQ (second["error"].toString(), "VB Fragile Synth supports one channel at a time (for now) " + dash + " it's already on another channel");

    // Reloading into its own id unloads it first; its name is then still closing.
    const auto reload = load ("f1", fragile);
    EXPECT_FALSE ((bool) reload["ok"]);
    EXPECT_EQ (reload["error"].toString(), "VB Fragile Synth is still closing from another channel " + dash + " trying again shortly");

    ASSERT_TRUE (bridge->waitForLog ("Unloaded VB Fragile Synth (session f1)", 10000));
    EXPECT_TRUE ((bool) load ("f1", fragile)["ok"]);

    // Ordinary plug-ins have no such limit.
    EXPECT_TRUE ((bool) load ("o1", pluginId ("VB Test Synth"))["ok"]);
    EXPECT_TRUE ((bool) load ("o2", pluginId ("VB Test Synth"))["ok"]);
}

TEST_F (Sessions, AClosedConnectionReleasesItsSessionsInIdOrder)
{
    {
        WsTestClient a;
        ASSERT_TRUE (a.connect (bridgePort));
        ASSERT_TRUE ((bool) load (a, "rel-b", pluginId ("VB Test Synth"))["ok"]);
        ASSERT_TRUE ((bool) load (a, "rel-a", pluginId ("VB Test Delay"))["ok"]);
        EXPECT_FALSE ((bool) load (a, "rel-c", "missing")["ok"]);
        ASSERT_TRUE ((bool) load (a, "kept", pluginId ("VB Test Delay"))["ok"]);
        a.sendText (request ({ { "type", "unload" }, { "sessionId", "kept" } }));
        a.readType ("unloaded");
        ASSERT_TRUE ((bool) load (client, "kept", pluginId ("VB Test Delay"))["ok"]); // now another connection's
        a.close();
    }
    ASSERT_TRUE (bridge->waitForLog ("Released 3 session(s) of a closed connection", 10000));
    const auto log = bridge->log();
    const auto disconnected = log.lastIndexOf ("Editor disconnected");
    const auto unloadA = log.indexOf ("Unloading VB Test Delay (session rel-a)");
    const auto unloadB = log.indexOf ("Unloading VB Test Synth (session rel-b)");
    const auto released = log.indexOf ("Released 3 session(s)");
    EXPECT_LT (disconnected, unloadA);
    EXPECT_LT (unloadA, unloadB);
    EXPECT_LT (unloadB, released);
    EXPECT_TRUE ((bool) ask ("getState", "kept", "state")["ok"]) << "another connection's session stays";
}

TEST_F (Sessions, ShutDownWithSessionsLoadedIsClean)
{
    ASSERT_TRUE ((bool) load ("one", pluginId ("VB Test Synth"))["ok"]);
    ASSERT_TRUE ((bool) load ("two", pluginId ("ZamComp"))["ok"]);
    ask ("openUI", "one", "uiShown");
    const auto status = bridge->stop (SIGTERM, 30000);
    EXPECT_TRUE (status >= 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    EXPECT_FALSE (bridge->log().contains ("CRASH!"));
}
