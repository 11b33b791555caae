// Editor windows: opened, hidden and closed as a user does it, through the window manager.
#include "SessionFixture.h"
#include <cstdio>

namespace
{
std::string run (const std::string& command)
{
    std::string output;
    if (auto* pipe = ::popen ((command + " 2>/dev/null").c_str(), "r"))
    {
        char buffer[256];
        while (::fgets (buffer, sizeof (buffer), pipe) != nullptr)
            output += buffer;
        ::pclose (pipe);
    }
    return output;
}

const std::string synthTitle = "VB Test Synth \xe2\x80\x94 Vellumark Bridge";

// The visible windows whose title is exactly this one (xdotool's own pattern match does not see the
// em dash in every locale, so the titles are compared here).
std::string visibleWindowNow (const std::string& title)
{
    const auto prefix = title.substr (0, title.find (' '));
    const auto ids = juce::StringArray::fromLines (juce::String (run ("xdotool search --onlyvisible --name '" + prefix + "'")).trim());
    for (const auto& id : ids)
        if (id.isNotEmpty() && run ("xdotool getwindowname " + id.toStdString()) == title + "\n")
            return id.toStdString();
    return {};
}

std::string visibleWindow (const std::string& title, int timeoutMs = 10000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto id = visibleWindowNow (title);
        if (! id.empty() || juce::Time::getMillisecondCounter() > deadline)
            return id;
        juce::Thread::sleep (100);
    }
}

bool goneWithin (const std::string& title, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! visibleWindowNow (title).empty())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (100);
    }
    return true;
}
}

class EditorWindows : public SessionFixture
{
protected:
    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X server that scripts/test.sh starts";
        SessionFixture::SetUp();
    }
};

TEST_F (EditorWindows, OpenCloseAndAUsersCloseReachEveryEditor)
{
    EXPECT_FALSE ((bool) ask ("openUI", "nobody", "uiShown")["ok"]);
    ASSERT_TRUE ((bool) load ("ed", pluginId ("VB Test Synth"))["ok"]);
    EXPECT_FALSE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]) << "never opened";

    EXPECT_EQ (juce::JSON::toString (ask ("openUI", "ed", "uiShown"), true), R"({"type": "uiShown", "sessionId": "ed", "ok": true})");
    const auto window = visibleWindow (synthTitle);
    ASSERT_FALSE (window.empty()) << "windows: " << run ("wmctrl -l");

    // The synth's editor is 100 x 50: the window is raised to at least 200 x 120.
    const auto geometry = juce::String (run ("xdotool getwindowgeometry " + window));
    const auto size = geometry.fromFirstOccurrenceOf ("Geometry: ", false, false).trim();
    EXPECT_GE (size.upToFirstOccurrenceOf ("x", false, false).getIntValue(), 200) << geometry;
    EXPECT_GE (size.fromFirstOccurrenceOf ("x", false, false).getIntValue(), 120) << geometry;

    EXPECT_TRUE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]);
    EXPECT_TRUE (goneWithin (synthTitle, 5000));
    EXPECT_TRUE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]) << "hiding a hidden window still answers true";
    EXPECT_TRUE ((bool) ask ("openUI", "ed", "uiShown")["ok"]);
    EXPECT_EQ (visibleWindow (synthTitle), window) << "the same window comes back";

    // The user closes it through the window manager: every connection hears "uiClosed".
    WsTestClient other;
    ASSERT_TRUE (other.connect (bridgePort));
    run ("wmctrl -i -c " + window);
    EXPECT_EQ (client.readType ("uiClosed", 10000).data, R"({"type": "uiClosed", "sessionId": "ed"})");
    EXPECT_EQ (other.readType ("uiClosed", 10000).data, R"({"type": "uiClosed", "sessionId": "ed"})");
    EXPECT_TRUE (goneWithin (synthTitle, 5000));

    // Unloading a session with its editor open takes the window away without a "uiClosed".
    ASSERT_TRUE ((bool) ask ("openUI", "ed", "uiShown")["ok"]);
    ASSERT_FALSE (visibleWindow (synthTitle).empty());
    EXPECT_TRUE ((bool) ask ("unload", "ed", "unloaded")["ok"]);
    EXPECT_TRUE (goneWithin (synthTitle, 5000));
    EXPECT_EQ (client.readType ("uiClosed", 1500).kind, WsTestClient::Frame::timedOut);
}

TEST_F (EditorWindows, APluginWithoutAnEditorGetsTheGenericOne)
{
    ASSERT_TRUE ((bool) load ("fx", pluginId ("VB Test Delay"))["ok"]);
    EXPECT_TRUE ((bool) ask ("openUI", "fx", "uiShown")["ok"]);
    EXPECT_FALSE (visibleWindow ("VB Test Delay \xe2\x80\x94 Vellumark Bridge").empty());
}

TEST (EditorWindowsHeadless, WithoutADisplayOpenUIAnswersFalse)
{
    TempHome home;
    home.installPlugin (juce::File (vb::fixtures::delayBundle));
    BridgeProcess bridge (home.path(), { { "DISPLAY", "\x01unset" } });
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    ASSERT_TRUE (bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000));
    WsTestClient client;
    ASSERT_TRUE (client.connect (41890));
    const auto id = BridgeFixture::pluginIdIn (client, "VB Test Delay");
    client.sendText (R"({"type":"load","sessionId":"h","pluginId":")" + id.toStdString() + "\"}");
    ASSERT_TRUE (juce::JSON::parse (juce::String (client.readType ("loaded", 30000).data))["ok"]);
    client.sendText (R"({"type":"openUI","sessionId":"h"})");
    EXPECT_EQ (client.readType ("uiShown").data, R"({"type": "uiShown", "sessionId": "h", "ok": false})");
    EXPECT_TRUE (bridge.isRunning());
}
