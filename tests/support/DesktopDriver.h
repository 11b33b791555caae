#pragma once
#include "WaitUntil.h"
#include <juce_graphics/juce_graphics.h>
#include <string>
#include <vector>

/*  The test's X display, looked at and driven as a user does: windows found by title, screenshots
    (ImageMagick's import), colours read from them, text read from them (tesseract), and the mouse and
    keyboard moved with xdotool. Everything goes through the real tools on $DISPLAY; the tests start the
    stack with scripts/with-stack.sh. Test thread only.
*/
class DesktopDriver
{
public:
    /** Runs a shell command and returns what it printed (stderr dropped; ended after two minutes). */
    static std::string run (const std::string& command);

    /** The visible windows whose title is exactly this one (ids in decimal). */
    static std::vector<std::string> visibleWindows (const std::string& title);
    /** The first visible window with this exact title, waiting up to timeoutMs; "" if none appears. */
    static std::string waitForWindow (const std::string& title, int timeoutMs = 10000);
    /** Waits until no visible window has this title. */
    static bool waitUntilGone (const std::string& title, int timeoutMs = 10000);
    /** All windows (mapped or not) that carry this process id. */
    static std::vector<std::string> windowsOfProcess (int pid);

    /** Whether the window is mapped and all its ancestors are (it can be seen). */
    static bool isViewable (const std::string& windowId);

    /** Where a window's inside is on the screen and how big it is. */
    static juce::Rectangle<int> geometry (const std::string& windowId);
    /** Where a freshly mapped window's inside is once the window manager has framed and placed it: its
        geometry is read until two reads 200 ms apart agree (up to 5 s). A position read at once can be the
        one from before the frame was added, a title bar's height off. */
    static juce::Point<int> settledPosition (const std::string& windowId);
    /** Windows from bottom to top, as the window manager stacks them. */
    static std::vector<std::string> stackingOrder();

    /** The whole screen. Also written to $VB_SCREENSHOT_DIR/<saveAs>.png when that variable is set. */
    static juce::Image screenshot (const std::string& saveAs = {});

    /** Text in an area of a screenshot, read by tesseract (scaled up, light text turned dark on light). */
    static juce::String readText (const juce::Image& shot, juce::Rectangle<int> area);

    /** How many pixels in the area lie within tolerance of the colour (per channel). */
    static int countPixelsNear (const juce::Image& shot, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24);
    static bool isNear (juce::Colour actual, juce::Colour expected, int tolerance = 3);
    /** The brightest pixel's luminance (0..255) in the area. */
    static int maxBrightness (const juce::Image& shot, juce::Rectangle<int> area);

    /** Asks the window manager to close the window, as its close button does (by id: wmctrl cannot read
        the UTF-8 titles JUCE sets). */
    static void closeWindow (const std::string& windowId);

    static void click (juce::Point<int> at, int button = 1);
    static void doubleClick (juce::Point<int> at);
    static void key (const std::string& keyName, int times = 1);

    /** Polls a condition every 100 ms until it holds or the time is up. */
    template <typename Condition>
    static bool waitFor (Condition condition, int timeoutMs)
    {
        return waitUntil (std::chrono::milliseconds (timeoutMs), condition, std::chrono::milliseconds (100));
    }
};
