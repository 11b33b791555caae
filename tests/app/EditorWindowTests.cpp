// Editor windows: opened, hidden and closed as a user does it, through the window manager.
#include "DesktopDriver.h"
#include "SessionFixture.h"

namespace
{
using D = DesktopDriver;

// The escaped bytes are the UTF-8 form of an em dash. The windows are found by this title, so it
// must match what the bridge sets.
const std::string synthTitle = "VB Test Synth \xe2\x80\x94 Vellumark Bridge";
}

// Adds only a display check to the session fixture, because these tests look at real windows.
class EditorWindows : public SessionFixture
{
protected:
    void SetUp() override
    {
        // The skip returns from here, before the base class sets anything up, and GoogleTest then
        // leaves out the test body.
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X server that scripts/test.sh starts";
        SessionFixture::SetUp();
    }
};

TEST_F (EditorWindows, OpenCloseAndAUsersCloseReachEveryEditor)
{
    // An unknown session gets the usual reply type with ok false, not an error message.
    EXPECT_FALSE ((bool) ask ("openUI", "nobody", "uiShown")["ok"]);
    ASSERT_TRUE ((bool) load ("ed", pluginId ("VB Test Synth"))["ok"]);
    EXPECT_FALSE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]) << "never opened";

    // The reply was parsed and is written out again on one line, so this pins the keys, their
    // order and the values, but not the bridge's own spacing.
    EXPECT_EQ (juce::JSON::toString (ask ("openUI", "ed", "uiShown"), true), R"({"type": "uiShown", "sessionId": "ed", "ok": true})");
    const auto window = D::waitForWindow (synthTitle);
    ASSERT_FALSE (window.empty()) << "windows: " << D::run ("wmctrl -l");

    // The synth's editor is 100 x 50: the window is raised to at least 200 x 120.
    const auto geometry = D::geometry (window);
    EXPECT_GE (geometry.getWidth(), 200) << geometry.toString();
    EXPECT_GE (geometry.getHeight(), 120) << geometry.toString();

    EXPECT_TRUE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]);
    EXPECT_TRUE (D::waitUntilGone (synthTitle, 5000));
    EXPECT_TRUE ((bool) ask ("closeUI", "ed", "uiHidden")["ok"]) << "hiding a hidden window still answers true";
    EXPECT_TRUE ((bool) ask ("openUI", "ed", "uiShown")["ok"]);
    // An equal window id shows that closeUI only hides the window; a newly made one would have
    // another id.
    EXPECT_EQ (D::waitForWindow (synthTitle), window) << "the same window comes back";

    // The user closes it through the window manager: every connection hears "uiClosed".
    WsTestClient other;
    // The second connection has to exist before the window is closed, or it would miss the event.
    // It did not load the session, which shows that the event is not sent to the owner alone.
    ASSERT_TRUE (other.connect (bridgePort));
    D::closeWindow (window);
    EXPECT_EQ (client.readType ("uiClosed", 10000).data, R"({"type": "uiClosed", "sessionId": "ed"})");
    EXPECT_EQ (other.readType ("uiClosed", 10000).data, R"({"type": "uiClosed", "sessionId": "ed"})");
    EXPECT_TRUE (D::waitUntilGone (synthTitle, 5000));

    // Unloading a session with its editor open takes the window away without a "uiClosed".
    ASSERT_TRUE ((bool) ask ("openUI", "ed", "uiShown")["ok"]);
    ASSERT_FALSE (D::waitForWindow (synthTitle).empty());
    EXPECT_TRUE ((bool) ask ("unload", "ed", "unloaded")["ok"]);
    EXPECT_TRUE (D::waitUntilGone (synthTitle, 5000));
    // Here the timeout is the pass: 1.5 seconds without the event. The one from the user's close
    // was already read above, so it cannot be mistaken for a new one.
    EXPECT_EQ (client.readType ("uiClosed", 1500).kind, WsTestClient::Frame::timedOut);
}

TEST_F (EditorWindows, APluginWithoutAnEditorGetsTheGenericOne)
{
    ASSERT_TRUE ((bool) load ("fx", pluginId ("VB Test Delay"))["ok"]);
    EXPECT_TRUE ((bool) ask ("openUI", "fx", "uiShown")["ok"]);
    EXPECT_FALSE (D::waitForWindow ("VB Test Delay \xe2\x80\x94 Vellumark Bridge").empty());
}

// A plain test without the fixture, so it is not skipped when there is no display and can start a
// bridge with an environment of its own.
TEST (EditorWindowsHeadless, WithoutADisplayOpenUIAnswersFalse)
{
    TempHome home;
    // The plug-in has to be in place before the bridge starts, so that the scan awaited below can
    // list it.
    home.installPlugin (juce::File (vb::fixtures::delayBundle));
    BridgeProcess bridge (home.path(), { { "DISPLAY", "\x01unset" } });
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    ASSERT_TRUE (bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000));
    WsTestClient client;
    ASSERT_TRUE (client.connect (41890));
    const auto id = BridgeFixture::pluginIdIn (client, "VB Test Delay");
    client.sendText (R"({"type":"load","sessionId":"h","pluginId":")" + id.toStdString() + "\"}");
    // Loading must succeed without a display, so that the false answer below comes from opening
    // the editor and not from a missing session.
    ASSERT_TRUE (juce::JSON::parse (juce::String (client.readType ("loaded", 30000).data))["ok"]);
    client.sendText (R"({"type":"openUI","sessionId":"h"})");
    EXPECT_EQ (client.readType ("uiShown").data, R"({"type": "uiShown", "sessionId": "h", "ok": false})");
    EXPECT_TRUE (bridge.isRunning());
}
