// The status window and the tray icon of the real program, looked at and used as a user does: screenshots
// with colours read at known places and text read by OCR, xdotool clicks, the window manager's close.
//
// What OCR (tesseract) reads here: the header and status lines, the list rows' names and kinds, the log
// view's lines and the tray menu's items, all in the program's own font on its dark background (turned
// dark on light and scaled up first). Colours are checked where OCR says nothing: the status dot, the
// connections line, the backgrounds, the list's extent and the selected row's tint.
#include "LoopbackPort.h"
#include "BridgeFixture.h"
#include "DesktopDriver.h"
#include "SanitizerBuild.h"
#include "app/MainComponent.h"
#include <csignal>
#include <functional>
#include <iostream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using D = DesktopDriver;
using juce::Colour;
using juce::Rectangle;

const std::string windowTitle = "Vellumark Bridge";
const std::string synthEditorTitle = "VB Test Synth \xe2\x80\x94 Vellumark Bridge";
const std::string delayEditorTitle = "VB Test Delay \xe2\x80\x94 Vellumark Bridge";

const Colour background (0xff18181b), panel (0xff222327), secondaryText (0xff9ca3af);
const Colour good (0xff34d399), bad (0xfff87171);
// The accent 0xff7c3aed at 25 % over the list's background.
const Colour selectedRow = Colour (0xff222327).overlaidWith (Colour (0xff7c3aed).withAlpha (0.25f));

// Where the content's parts are at the default size of 680 by 560 (in the content's own coordinates).
const Rectangle<int> headerArea { 16, 16, 648, 34 }, statusLine { 16, 56, 648, 22 }, connectionsLine { 16, 78, 648, 22 },
                     pluginsLine { 16, 100, 518, 28 }, rescanButton { 534, 101, 130, 26 },
                     listArea { 16, 136, 648, 260 }, logArea { 16, 404, 648, 140 };
constexpr int rowHeight = 26, visibleRows = 10;

bool exitedCleanly (int status) { return status >= 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0; }

juce::String oneLine (juce::String text) { return text.replaceCharacters ("\n", " ").trim(); }
}

// These tests time what a person sees, which a sanitized program paints too late for; the window's code
// runs under the sanitizers in every other test of the program.
#define SKIP_IN_A_SANITIZED_BUILD() \
    if (VB_SANITIZED) GTEST_SKIP() << "pixels and OCR are checked in the plain build"

/*  A real bridge with a status window on the test display. The HOME holds the fixture synth and delay;
    a scan at start fills the catalogue with them and the system's zam plug-ins. */
class StatusWindow : public BridgeFixture
{
protected:
    void SetUp() override
    {
        SKIP_IN_A_SANITIZED_BUILD();
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the X server that scripts/with-stack.sh starts";
        BridgeFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE (bridge->waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000)) << bridge->log();
        findWindow();
    }

    void prepareHome (TempHome& h) override
    {
        h.installPlugin (juce::File (vb::fixtures::synthBundle));
        h.installPlugin (juce::File (vb::fixtures::delayBundle));
    }

    void findWindow()
    {
        window = D::waitForWindow (windowTitle);
        ASSERT_FALSE (window.empty()) << D::run ("xwininfo -root -children");
        ASSERT_TRUE (D::waitFor ([this] { return D::geometry (window).getWidth() > 0; }, 5000));
        origin = D::settledPosition (window);
    }

    juce::Point<int> at (int x, int y) const { return origin + juce::Point<int> (x, y); }
    Rectangle<int> onScreen (Rectangle<int> area) const { return area + origin; }

    /** Row i's vertical centre, once the row is on screen: rows past the tenth are scrolled to with the
        keyboard, which leaves the row in the list's last visible slot. */
    juce::Point<int> showRow (int row)
    {
        if (row >= visibleRows)
        {
            D::click (rowCentre (0));
            D::key ("Down", row);
            juce::Thread::sleep (300);
            return rowCentre (visibleRows - 1);
        }
        return rowCentre (row);
    }

    juce::Point<int> rowCentre (int slot) const { return at (listArea.getX() + 60, listArea.getY() + slot * rowHeight + rowHeight / 2); }

    int rowOf (const juce::String& name)
    {
        WsTestClient client;
        if (! client.connect (bridgePort))
            return -1;
        const auto list = listPlugins (client);
        if (auto* entries = list["plugins"].getArray())
            for (int i = 0; i < entries->size(); ++i)
                if ((*entries)[i]["name"].toString() == name)
                    return i;
        return -1;
    }

    juce::String logViewText() { return D::readText (D::screenshot(), onScreen (logArea)); }

    std::string trayIconWindow()
    {
        // The tray icon is the program's small window docked in the panel at the bottom of the screen.
        std::string found;
        D::waitFor ([&]
        {
            for (const auto& id : D::windowsOfProcess (bridge->processId()))
            {
                const auto g = D::geometry (id);
                if (g.getWidth() >= 16 && g.getWidth() <= 32 && g.getHeight() == g.getWidth() && g.getY() > 700
                    && D::isViewable (id))
                    found = id;
            }
            return ! found.empty();
        }, 10000);
        return found;
    }

    /** Right-clicks the tray icon and returns the menu's window once it shows. */
    std::string openTrayMenu (juce::Point<int> trayCentre)
    {
        const auto before = D::windowsOfProcess (bridge->processId());
        std::string menu;
        for (int attempt = 0; attempt < 3 && menu.empty(); ++attempt)
        {
            D::click (trayCentre, 3);
            D::waitFor ([&]
            {
                for (const auto& id : D::windowsOfProcess (bridge->processId()))
                    if (std::find (before.begin(), before.end(), id) == before.end() && D::isViewable (id)
                        && D::geometry (id).getHeight() > 20)
                        menu = id;
                return ! menu.empty();
            }, 3000);
        }
        juce::Thread::sleep (300);   // let it paint
        return menu;
    }

    /** Clicks a point until `done` holds (up to three clicks, each given `waitMs` to show). A click on a
        busy machine can be lost: JUCE's menu picks the item under the pointer from a timer and takes a click
        that comes before that timer has seen the pointer arrive for nothing, and a list row has been seen not
        to take one either. Another click on the same place does the same thing; the clicks are seconds apart,
        so no two of them make a double-click. */
    bool clickUntil (juce::Point<int> at, const std::function<bool()>& done, int waitMs = 3000)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            D::click (at);
            if (D::waitFor (done, waitMs))
                return true;
            std::cerr << "click at " << at.x << "," << at.y << " not taken (try " << attempt + 1 << "); pointer: "
                      << D::run ("xdotool getmouselocation") << std::endl;
        }
        return false;
    }

    bool clickMenuItem (const std::string& menu, juce::Point<int> at)
    {
        return clickUntil (at, [&] { return ! D::isViewable (menu); });
    }

    std::string window;
    juce::Point<int> origin;
};

TEST_F (StatusWindow, AtItsDefaultSizeItShowsTheListenerTheConnectionsTheCatalogueAndTheLog)
{
    EXPECT_EQ (D::geometry (window).getWidth(), 680);
    EXPECT_EQ (D::geometry (window).getHeight(), 560);
    EXPECT_NEAR (D::geometry (window).getCentreX(), 640, 20) << "centred on the 1280-wide screen";

    juce::Thread::sleep (500);
    const auto shot = D::screenshot ("status-window");

    // Backgrounds: the window's around everything, the panel colour in the log view.
    EXPECT_TRUE (D::isNear (shot.getPixelAt (origin.x + 4, origin.y + 4), background));
    EXPECT_TRUE (D::isNear (shot.getPixelAt (origin.x + logArea.getRight() - 6, origin.y + logArea.getBottom() - 6), panel));

    // The list is 260 high: ten rows of 26, with the window's background just above and below it.
    const int listX = origin.x + listArea.getX() + 3;
    EXPECT_TRUE (D::isNear (shot.getPixelAt (listX, origin.y + listArea.getY() - 1), background));
    EXPECT_TRUE (D::isNear (shot.getPixelAt (listX, origin.y + listArea.getBottom()), background));
    for (int y = listArea.getY(); y < listArea.getBottom(); ++y)
        ASSERT_TRUE (D::isNear (shot.getPixelAt (listX, origin.y + y), panel)) << "list row pixel at y " << y;

    // The status dot and line are green; the connections line is grey at zero.
    EXPECT_GT (D::countPixelsNear (shot, onScreen (statusLine), good), 40);
    EXPECT_EQ (D::countPixelsNear (shot, onScreen (statusLine), bad), 0);
    EXPECT_GT (D::countPixelsNear (shot, onScreen (connectionsLine), secondaryText), 40);
    EXPECT_EQ (D::countPixelsNear (shot, onScreen (connectionsLine), good), 0);

    const auto header = oneLine (D::readText (shot, onScreen (headerArea.getUnion (rescanButton))));
    EXPECT_TRUE (header.contains ("Vellumark")) << header;   // the wordmark
    EXPECT_TRUE (header.contains ("Bridge v0.1.1")) << header;
    EXPECT_TRUE (header.contains ("VST3")) << header;
    EXPECT_TRUE (header.contains ("Listening on 127.0.0.1:41890")) << header;
    EXPECT_TRUE (header.contains ("Editor connections: 0")) << header;
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    const auto count = listPlugins (client)["plugins"].getArray()->size();
    EXPECT_TRUE (header.contains (juce::String (count) + " plugins found")) << header;
    EXPECT_TRUE (header.contains ("Rescan plugins")) << header;

    const auto list = oneLine (D::readText (shot, onScreen (listArea)));
    EXPECT_TRUE (list.contains ("effect")) << list;

    const auto log = oneLine (D::readText (shot, onScreen (logArea)));
    EXPECT_TRUE (log.contains ("Listening on ws://127.0.0.1:41890")) << log;
    EXPECT_TRUE (log.contains ("Scan finished")) << log;
    EXPECT_TRUE (log.matchesWildcard ("*[*:*:*] Listening on*", false)) << "a bracketed time leads each line: " << log;

    // One editor connected: the line turns green and says 1.
    juce::Image connected;
    EXPECT_TRUE (D::waitFor ([&] { connected = D::screenshot(); return D::countPixelsNear (connected, onScreen (connectionsLine), good) > 40; }, 5000));
    EXPECT_TRUE (oneLine (D::readText (connected, onScreen (connectionsLine))).contains ("Editor connections: 1"));

    // A click selects a row: the tenth row, the last one the list shows, takes the violet tint.
    juce::Image selected;
    EXPECT_TRUE (clickUntil (rowCentre (visibleRows - 1), [&] { selected = D::screenshot ("status-window-selected");
                                                                return D::isNear (selected.getPixelAt (listX, rowCentre (visibleRows - 1).y), selectedRow); }))
        << selected.getPixelAt (listX, rowCentre (visibleRows - 1).y).toDisplayString (false)
        << D::run ("xwininfo -root -children") << bridge->log();
    EXPECT_TRUE (D::isNear (selected.getPixelAt (listX, rowCentre (visibleRows - 2).y), panel));
}

TEST_F (StatusWindow, ListRowsNameThePluginAndItsMakerAndKind)
{
    const auto synthSlot = showRow (rowOf ("VB Test Synth"));
    const auto text = oneLine (D::readText (D::screenshot(), Rectangle<int> (origin.x + listArea.getX(), synthSlot.y - rowHeight / 2,
                                                                             listArea.getWidth(), rowHeight)));
    EXPECT_TRUE (text.contains ("VB Test Synth")) << text;
    EXPECT_TRUE (text.contains ("instrument")) << text;

    const auto delaySlot = showRow (rowOf ("VB Test Delay"));
    const auto delayText = oneLine (D::readText (D::screenshot(), Rectangle<int> (origin.x + listArea.getX(), delaySlot.y - rowHeight / 2,
                                                                                  listArea.getWidth(), rowHeight)));
    EXPECT_TRUE (delayText.contains ("VB Test Delay")) << delayText;
    EXPECT_TRUE (delayText.contains ("effect")) << delayText;
}

TEST_F (StatusWindow, DoubleClickingARowTestLoadsItWithItsEditorAndASecondReplacesTheFirst)
{
    D::doubleClick (showRow (rowOf ("VB Test Synth")));
    const auto synthEditor = D::waitForWindow (synthEditorTitle, 30000);
    ASSERT_FALSE (synthEditor.empty()) << D::run ("xwininfo -root -children") << bridge->log();

    D::doubleClick (showRow (rowOf ("VB Test Delay")));
    EXPECT_FALSE (D::waitForWindow (delayEditorTitle, 30000).empty()) << D::run ("xwininfo -root -children") << bridge->log();
    EXPECT_TRUE (D::waitUntilGone (synthEditorTitle, 10000)) << "the first test session was unloaded with its editor";

    // The test session belongs to no connection and no editor knows it: nothing was sent about it.
    EXPECT_FALSE (bridge->log().contains ("Test load failed"));
}

TEST_F (StatusWindow, ARowWhosePluginFileWasDeletedShowsTheFailedTestLoadInTheWindowOnly)
{
    const auto row = rowOf ("VB Test Delay");
    ASSERT_GE (row, 0);
    const auto link = home.vst3Folder().getChildFile (juce::File (vb::fixtures::delayBundle).getFileName());
    ASSERT_EQ (::unlink (link.getFullPathName().toRawUTF8()), 0);

    D::doubleClick (showRow (row));
    juce::String text;
    EXPECT_TRUE (D::waitFor ([&] { text = oneLine (logViewText()); return text.contains ("Test load failed: "); }, 20000)) << text;
    EXPECT_FALSE (bridge->log().contains ("Test load failed")) << "the line is the window's only";
    EXPECT_TRUE (D::visibleWindows (delayEditorTitle).empty());
    EXPECT_TRUE (bridge->isRunning());
}

TEST_F (StatusWindow, ClosedItHidesTheTrayBringsItBackAndQuitEndsTheProgramNormally)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));

    // An editor window over the status window, so that "in front" means something.
    D::doubleClick (showRow (rowOf ("VB Test Synth")));
    const auto editor = D::waitForWindow (synthEditorTitle, 30000);
    ASSERT_FALSE (editor.empty());

    // Closed through the window manager as a user does: hidden, and the socket keeps serving.
    D::closeWindow (window);
    ASSERT_TRUE (D::waitUntilGone (windowTitle, 5000));
    client.sendText (R"({"type":"hello"})");
    EXPECT_TRUE (client.readType ("hello").isText());
    EXPECT_TRUE (bridge->isRunning());

    const auto tray = trayIconWindow();
    ASSERT_FALSE (tray.empty()) << "no tray icon docked: " << D::run ("xwininfo -root -tree");
    const auto trayCentre = D::geometry (tray).getCentre();

    // Left click: the window comes back, above the editor. A click the tray host has not passed on yet
    // is lost; clicking again is harmless (a click only ever shows the window).
    bool shown = false;
    for (int attempt = 0; attempt < 3 && ! shown; ++attempt)
    {
        D::click (trayCentre);
        shown = ! D::waitForWindow (windowTitle, 4000).empty();
    }
    EXPECT_TRUE (shown) << "clicked the tray icon " << tray << " at "
        << trayCentre.toString() << " of " << D::run ("xwininfo -root -tree");
    EXPECT_TRUE (D::waitFor ([&] { const auto order = D::stackingOrder();
                                   const auto ours = std::find (order.begin(), order.end(), window);
                                   const auto theirs = std::find (order.begin(), order.end(), editor);
                                   return ours != order.end() && theirs != order.end() && ours > theirs; }, 5000))
        << D::run ("xprop -root _NET_CLIENT_LIST_STACKING");

    // Right click: the menu offers "Show Vellumark Bridge", a separator and "Quit", in that order.
    D::closeWindow (window);
    ASSERT_TRUE (D::waitUntilGone (windowTitle, 5000));
    std::string menu = openTrayMenu (trayCentre);
    ASSERT_FALSE (menu.empty());
    juce::Thread::sleep (300);
    const auto menuArea = D::geometry (menu);
    const auto shot = D::screenshot ("tray-menu");
    const auto items = D::readText (shot, menuArea);
    const auto showAt = items.indexOf ("Show Vellumark Bridge"), quitAt = items.indexOf ("Quit");
    EXPECT_GE (showAt, 0) << items;
    EXPECT_GT (quitAt, showAt) << items;
    EXPECT_EQ (juce::StringArray::fromLines (items.trim()).size(), 2) << items;

    // Between the two items, a separator: a row of one colour across most of the menu that is not its
    // background.
    const auto menuBackground = shot.getPixelAt (menuArea.getX() + 3, menuArea.getY() + menuArea.getHeight() / 2);
    bool separator = false;
    for (int y = menuArea.getY() + 4; y < menuArea.getBottom() - 4 && ! separator; ++y)
    {
        const auto colour = shot.getPixelAt (menuArea.getCentreX(), y);
        if (D::isNear (colour, menuBackground, 2))
            continue;
        separator = D::countPixelsNear (shot, { menuArea.getX(), y, menuArea.getWidth(), 1 }, colour, 2) > menuArea.getWidth() * 3 / 4;
    }
    EXPECT_TRUE (separator);

    // The first item shows the window.
    EXPECT_TRUE (clickMenuItem (menu, { menuArea.getCentreX(), menuArea.getY() + menuArea.getHeight() / 4 }));
    EXPECT_FALSE (D::waitForWindow (windowTitle, 5000).empty());

    // "Quit" (the last item): the normal shut-down, clients closed with 1001, exit status 0.
    menu = openTrayMenu (trayCentre);
    ASSERT_FALSE (menu.empty());
    const auto quitArea = D::geometry (menu);
    EXPECT_TRUE (clickMenuItem (menu, { quitArea.getCentreX(), quitArea.getBottom() - quitArea.getHeight() / 4 }));
    WsTestClient::Frame frame;
    do frame = client.read (20000); while (frame.kind == WsTestClient::Frame::text);
    EXPECT_EQ (frame.kind, WsTestClient::Frame::closed);
    EXPECT_EQ (frame.closeCode, 1001);
    EXPECT_TRUE (exitedCleanly (bridge->waitForExit (30000)));
}

TEST_F (StatusWindow, ASecondLaunchShowsTheHiddenWindowAgain)
{
    // The bounds are generous: the window manager maps and unmaps late while the other stack's test is busy.
    D::closeWindow (window);
    ASSERT_TRUE (D::waitUntilGone (windowTitle, 15000)) << D::run ("xwininfo -root -tree | grep -i vellumark");

    BridgeProcess second (home.path());
    ASSERT_TRUE (second.start());
    EXPECT_TRUE (exitedCleanly (second.waitForExit (15000))) << second.log();
    EXPECT_EQ (D::waitForWindow (windowTitle, 15000), window)
        << "the same window, not a second one; windows:\n" << D::run ("xwininfo -root -tree | grep -i vellumark")
        << "running bridge's log:\n" << bridge->log();
    EXPECT_EQ (D::visibleWindows (windowTitle).size(), 1u);
}

TEST (StatusWindowListener, APortAlreadyTakenShowsTheRedNotListeningLine)
{
    SKIP_IN_A_SANITIZED_BUILD();
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs the X server that scripts/with-stack.sh starts";

    LoopbackPortBlocker blocker (41890);
    ASSERT_TRUE (blocker.isListening());

    TempHome home;
    BridgeProcess bridge (home.path());
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    const auto window = D::waitForWindow (windowTitle);
    ASSERT_FALSE (window.empty());
    // The window is painted once the failed listen has been reported (later on a slow, sanitized build).
    auto origin = D::settledPosition (window);
    auto shot = D::screenshot ("status-window-port-busy");
    for (int tries = 0; tries < 30 && D::countPixelsNear (shot, statusLine + origin, bad) <= 40; ++tries)
    {
        juce::Thread::sleep (300);
        origin = D::geometry (window).getPosition();
        shot = D::screenshot ("status-window-port-busy");
    }
    blocker.release();

    EXPECT_GT (D::countPixelsNear (shot, statusLine + origin, bad), 40)
        << "content at " << origin.toString() << "; windows:\n" << D::run ("xwininfo -root -tree | grep -i vellumark");
    EXPECT_EQ (D::countPixelsNear (shot, statusLine + origin, good), 0);
    const auto text = oneLine (D::readText (shot, statusLine + origin));
    EXPECT_TRUE (text.contains ("NOT listening")) << text;
    EXPECT_TRUE (text.contains ("port busy?")) << text;
}

/*  The rescan, kept on screen long enough to photograph: the saved catalogue is made by an earlier run,
    then the HOME gets many copies of a small zam plug-in (each a separate module to load and scan) and
    the slow-loading fixture, so this run's only scan is the rescan and it takes seconds. */
TEST (StatusWindowRescan, RescanDisablesTheButtonAndNamesTheFileBeingScannedUntilItEnds)
{
    SKIP_IN_A_SANITIZED_BUILD();
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs the X server that scripts/with-stack.sh starts";
    const juce::File zam ("/usr/lib/vst3/ZamAutoSat.vst3");
    if (! zam.isDirectory())
        GTEST_SKIP() << "needs Debian's zam-plugins";

    TempHome home;
    home.installPlugin (juce::File (vb::fixtures::synthBundle));
    {
        BridgeProcess first (home.path());
        ASSERT_TRUE (first.startAndWaitUntilServing());
        ASSERT_TRUE (first.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000));
        ASSERT_TRUE (exitedCleanly (first.stop (SIGTERM, 20000)));
    }
    home.installPlugin (juce::File (vb::fixtures::slowScanBundle));
    for (int i = 0; i < 80; ++i)
        ASSERT_TRUE (zam.copyDirectoryTo (home.vst3Folder().getChildFile ("ZamAutoSat-" + juce::String (i) + ".vst3")));

    BridgeProcess bridge (home.path(), { { "VB_SLOW_SCAN_MS", "4000" } });
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    const auto window = D::waitForWindow (windowTitle);
    ASSERT_FALSE (window.empty());
    const auto origin = D::settledPosition (window);
    const auto idle = D::screenshot();
    EXPECT_FALSE (bridge.log().fromLastOccurrenceOf ("Log started", false, false).contains ("Scanning for plugins"))
        << "the saved catalogue needs no scan";
    const int enabledText = D::maxBrightness (idle, rescanButton + origin);

    // A click that lands while the freshly mapped window is still settling under a busy machine is
    // lost; a second click is harmless (the button does nothing while a scan runs).
    bool rescanning = false;
    for (int attempt = 0; attempt < 3 && ! rescanning; ++attempt)
    {
        D::click (rescanButton.getCentre() + origin);
        rescanning = bridge.waitForLog (juce::String::fromUTF8 ("Rescanning all plugins\xe2\x80\xa6"), 4000);
    }
    ASSERT_TRUE (rescanning);

    // The plug-ins line names the file being scanned by its name alone (the text after the last
    // separator), and the button is disabled (JUCE draws it at half strength).
    juce::Image scanning;
    juce::String line;
    EXPECT_TRUE (D::waitFor ([&] { scanning = D::screenshot ("status-window-scanning");
                                   line = oneLine (D::readText (scanning, pluginsLine + origin));
                                   return line.contains ("scanning: ") && line.contains (".vst3"); }, 8000)) << line;
    EXPECT_TRUE (line.fromFirstOccurrenceOf ("scanning: ", false, false).matchesWildcard ("*.vst3", false)) << line;
    EXPECT_FALSE (line.contains ("/")) << line;
    EXPECT_LT (D::maxBrightness (scanning, rescanButton + origin), enabledText - 40);

    // (The log file goes on from the first run, which has a "Scan finished" of its own.)
    const auto rescanStart = bridge.log().lastIndexOf (juce::String::fromUTF8 ("Rescanning all plugins\xe2\x80\xa6"));
    ASSERT_TRUE (bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000, rescanStart));
    juce::Image done;
    EXPECT_TRUE (D::waitFor ([&] { done = D::screenshot(); return D::maxBrightness (done, rescanButton + origin) >= enabledText - 10; }, 5000));
    const auto after = oneLine (D::readText (done, pluginsLine + origin));
    EXPECT_TRUE (after.endsWith ("plugins found")) << after;
}

/*  The log view keeps only its last lines (JUCE's text editor grows slower with each line it holds). */
TEST (StatusWindowLogView, KeepsOnlyItsLastLinesCutAtLineBoundaries)
{
    SKIP_IN_A_SANITIZED_BUILD();
    juce::ScopedJuceInitialiser_GUI gui;
    constexpr int limit = 200;
    MainComponent::LogView view (limit);
    view.setSize (648, 140);

    for (int i = 0; i < limit * 3; ++i)
        view.appendText (i % 10 == 7 ? "line " + juce::String (i) + "\r\nwith a second line\n"
                                     : "line " + juce::String (i) + "\n");

    const auto text = view.getText();
    const auto lines = juce::StringArray::fromLines (text.trimEnd());
    EXPECT_GE (lines.size(), limit);
    EXPECT_LE (lines.size(), limit + limit / 10);
    EXPECT_EQ (lines[lines.size() - 1], "line " + juce::String (limit * 3 - 1));
    EXPECT_TRUE (lines[0].startsWith ("line ") || lines[0] == "with a second line") << lines[0];
    EXPECT_FALSE (text.contains ("\r"));
    EXPECT_TRUE (text.endsWith ("\n"));
}
