// The tray icon as the desktops meet it: a StatusNotifierItem on a real session bus (dbus-daemon) with a
// tray's watcher on it, the XEmbed icon in the test panel when no watcher shows the item, and exactly one
// of the two at any time; and a start with the status window hidden, as the autostart entry does.
#include "BridgeProcess.h"
#include "DesktopDriver.h"
#include "SanitizerBuild.h"
#include "SessionBus.h"
#include "TempHome.h"
#include "TrayWatcher.h"
#include "WsTestClient.h"
#include "app/Artwork.h"
#include "app/BridgeApplication.h"
#include "app/TrayIcon.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace
{
using D = DesktopDriver;
const std::string windowTitle = "Vellumark Bridge";
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr int bridgePort = 41890;

bool exitedCleanly (int status) { return status >= 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0; }

/** The program's XEmbed icon: its small window, docked (viewable) in the panel at the bottom. */
std::string dockedIcon (int pid)
{
    for (const auto& id : D::windowsOfProcess (pid))
    {
        const auto g = D::geometry (id);
        if (g.getWidth() >= 16 && g.getWidth() <= 32 && g.getHeight() == g.getWidth() && g.getY() > 700 && D::isViewable (id))
            return id;
    }
    return {};
}

/** How far, on average per channel, a pixmap scaled to 32 by 32 is from the XEmbed icon's image. */
double distanceFromOurIcon (const SessionBus::Pixmap& p)
{
    juce::Image image (juce::Image::ARGB, p.width, p.height, true);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
        {
            const auto* px = p.argb.data() + (size_t) (y * p.width + x) * 4;
            image.setPixelAt (x, y, juce::Colour (px[1], px[2], px[3], px[0]));
        }
    const auto ours = TrayIcon::drawIcon (Artwork::squareIcon());
    const auto theirs = image.rescaled (32, 32, juce::Graphics::highResamplingQuality);
    double total = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
        {
            const auto a = ours.getPixelAt (x, y), b = theirs.getPixelAt (x, y);
            total += std::abs (a.getAlpha() - b.getAlpha()) + std::abs (a.getRed() - b.getRed())
                   + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
        }
    return total / (32 * 32 * 4);
}
}

#define NEEDS_THE_TEST_DISPLAY() \
    if (std::getenv ("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server that scripts/with-stack.sh starts"; \
    if (VB_SANITIZED) GTEST_SKIP() << "windows and the tray are timed in the plain build"

/*  A bridge started as the autostart entry starts it (hidden), on a session bus of its own. */
class TrayIconOnTheBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NEEDS_THE_TEST_DISPLAY();
        ASSERT_FALSE (bus.address().empty()) << "dbus-daemon did not start";
    }

    void startBridge()
    {
        bridge = std::make_unique<BridgeProcess> (home.path(), std::map<std::string, std::string> {
                                                      { "DBUS_SESSION_BUS_ADDRESS", bus.address() } },
                                                  std::vector<std::string> { BridgeApplication::startHiddenFlag });
        ASSERT_TRUE (bridge->startAndWaitUntilServing());
    }

    TempHome home;
    SessionBus bus { home.path() };
    std::unique_ptr<BridgeProcess> bridge;
};

TEST_F (TrayIconOnTheBus, AWatchedItemShowsOurIconTooltipAndMenuAloneAndItsMenuShowsAndQuits)
{
    TrayWatcher watcher (bus.address());
    ASSERT_TRUE (watcher.isServing());
    startBridge();

    const auto item = watcher.waitForItem (1, 10000);
    ASSERT_EQ (item, "org.kde.StatusNotifierItem-" + std::to_string (bridge->processId()) + "-1");

    EXPECT_EQ (bus.stringProperty (item, itemPath, itemInterface, "Title"), windowTitle);
    EXPECT_EQ (bus.stringProperty (item, itemPath, itemInterface, "Status"), "Active");
    EXPECT_EQ (bus.stringProperty (item, itemPath, itemInterface, "Category"), "ApplicationStatus");

    const auto tip = bus.toolTip (item, itemPath);
    ASSERT_TRUE (tip.has_value());
    EXPECT_EQ (tip->title, windowTitle);

    const auto pixmaps = bus.pixmapProperty (item, itemPath, itemInterface, "IconPixmap");
    ASSERT_EQ (pixmaps.size(), 1u);
    EXPECT_GE (pixmaps[0].width, 32);
    EXPECT_EQ (pixmaps[0].width, pixmaps[0].height);
    ASSERT_EQ (pixmaps[0].argb.size(), (size_t) (pixmaps[0].width * pixmaps[0].height * 4));
    EXPECT_LT (distanceFromOurIcon (pixmaps[0]), 6.0) << "the pixmap is not our artwork";

    // The menu: "Show Vellumark Bridge", a separator, "Quit".
    const auto menuPath = bus.stringProperty (item, itemPath, itemInterface, "Menu", "o");
    ASSERT_TRUE (menuPath.has_value());
    const auto layout = bus.menuLayout (item, *menuPath);
    ASSERT_TRUE (layout.has_value());
    ASSERT_EQ (layout->children.size(), 3u);
    EXPECT_EQ (layout->children[0].properties.at ("label"), "Show Vellumark Bridge");
    EXPECT_EQ (layout->children[1].properties.count ("label"), 0u);
    EXPECT_EQ (layout->children[1].properties.at ("type"), "separator");
    EXPECT_EQ (layout->children[2].properties.at ("label"), "Quit");

    // Started hidden; one icon only: no XEmbed icon in the panel next to the item.
    juce::Thread::sleep (TrayIcon::redockCheckMs + 500);
    EXPECT_TRUE (D::visibleWindows (windowTitle).empty());
    EXPECT_EQ (dockedIcon (bridge->processId()), "") << D::run ("xwininfo -root -tree");

    // Activate (a left click in the host) shows the window; so does the menu's first item.
    ASSERT_TRUE (bus.call (item, itemPath, itemInterface, "Activate", "ii", 0, 0));
    const auto window = D::waitForWindow (windowTitle, 10000);
    ASSERT_FALSE (window.empty());
    D::closeWindow (window);
    ASSERT_TRUE (D::waitUntilGone (windowTitle, 5000));
    ASSERT_TRUE (bus.call (item, menuPath->c_str(), "com.canonical.dbusmenu", "Event", "isvu",
                           layout->children[0].id, "clicked", "s", "", 0u));
    EXPECT_FALSE (D::waitForWindow (windowTitle, 10000).empty());

    // "Quit": the normal shut-down, clients closed with 1001, exit status 0.
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    ASSERT_TRUE (bus.call (item, menuPath->c_str(), "com.canonical.dbusmenu", "Event", "isvu",
                           layout->children[2].id, "clicked", "s", "", 0u));
    WsTestClient::Frame frame;
    do frame = client.read (20000); while (frame.kind == WsTestClient::Frame::text);
    EXPECT_EQ (frame.kind, WsTestClient::Frame::closed);
    EXPECT_EQ (frame.closeCode, 1001);
    EXPECT_TRUE (exitedCleanly (bridge->waitForExit (30000)));
}

TEST_F (TrayIconOnTheBus, TheIconMovesToThePanelWhenTheWatcherLeavesAndBackWhenItReturns)
{
    auto watcher = std::make_unique<TrayWatcher> (bus.address());
    startBridge();
    ASSERT_FALSE (watcher->waitForItem (1, 10000).empty());

    // The watcher goes (the desktop's tray ended): the XEmbed icon docks in the panel.
    watcher.reset();
    std::string docked;
    EXPECT_TRUE (D::waitFor ([&] { return ! (docked = dockedIcon (bridge->processId())).empty(); }, 10000))
        << D::run ("xwininfo -root -tree");

    // It comes back: the item registers again and the panel's icon leaves.
    watcher = std::make_unique<TrayWatcher> (bus.address());
    EXPECT_FALSE (watcher->waitForItem (1, 10000).empty());
    EXPECT_TRUE (D::waitFor ([&] { return dockedIcon (bridge->processId()).empty(); }, 10000))
        << D::run ("xwininfo -root -tree");
    EXPECT_TRUE (bridge->isRunning());
}

TEST (TrayIconWithoutABus, StartedHiddenOnlyThePanelIconShowsAndItsClickOpensTheWindow)
{
    NEEDS_THE_TEST_DISPLAY();
    TempHome home;
    BridgeProcess bridge (home.path(), { { "DBUS_SESSION_BUS_ADDRESS", "\x01unset" }, { "XDG_RUNTIME_DIR", "\x01unset" } },
                          { BridgeApplication::startHiddenFlag });
    ASSERT_TRUE (bridge.startAndWaitUntilServing());

    std::string icon;
    ASSERT_TRUE (D::waitFor ([&] { return ! (icon = dockedIcon (bridge.processId())).empty(); }, 10000))
        << D::run ("xwininfo -root -tree");
    EXPECT_TRUE (D::visibleWindows (windowTitle).empty()) << "started hidden";
    EXPECT_TRUE (bridge.log().contains ("Started hidden")) << bridge.log();

    // The icon is drawn in the panel: its middle is not the panel's plain background.
    const auto area = D::geometry (icon);
    const auto shot = D::screenshot ("tray-icon-default-panel");
    const auto panel = shot.getPixelAt (area.getCentreX(), area.getY() - 1);
    EXPECT_LT (D::countPixelsNear (shot, area.reduced (4), panel, 8), area.reduced (4).getWidth() * area.reduced (4).getHeight() / 2);

    bool shown = false;
    for (int attempt = 0; attempt < 3 && ! shown; ++attempt)
    {
        D::click (area.getCentre());
        shown = ! D::waitForWindow (windowTitle, 4000).empty();
    }
    EXPECT_TRUE (shown);
}
