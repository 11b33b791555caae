/*
 * Drives and reads the X display by running command-line tools through a shell and turning what
 * they print into window ids, rectangles, images and counts. Window ids travel as decimal strings
 * from the searches into the calls that inspect or close a window. No state is kept between calls,
 * so each query reads the screen anew and waiting means asking again. The pixel and text readers
 * work on a screenshot taken earlier and clip the area to it first. A tool that fails shows up
 * only as missing output: an empty list, a zero rectangle or a null image.
 */
#include "DesktopDriver.h"
#include <cstdio>
#include "Process.h"
#include <cstdlib>

namespace
{
// Blank lines are dropped, so a tool that printed nothing gives an empty list, not one empty id.
juce::StringArray lines (const std::string& text)
{
    juce::StringArray result;
    result.addLines (juce::String (text).trim());
    result.removeEmptyStrings();
    return result;
}

// Makes one shell word of the text. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted (const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return result + "'";
}

juce::File scratchFile (const juce::String& name)
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name);
}
}

std::string DesktopDriver::run (const std::string& command)
{
    // The exit status is not passed on, so callers can judge a command only by its output.
    Process::Options options;
    options.standardError = Process::Output::discard;
    return Process::run ({ "/bin/sh", "-c", command }, std::chrono::minutes (2), options).output;
}

std::vector<std::string> DesktopDriver::visibleWindows (const std::string& title)
{
    // xdotool's own name match is a regular expression and does not see every character in every
    // locale: search on the first word, then compare whole titles here.
    std::vector<std::string> result;
    // A title without a space makes find return npos, and substr then takes the whole title.
    const auto firstWord = title.substr (0, title.find (' '));
    // getwindowname ends its output with a newline, so the title is compared with one added.
    for (const auto& id : lines (run ("xdotool search --onlyvisible --name " + quoted (firstWord))))
        if (run ("xdotool getwindowname " + id.toStdString()) == title + "\n")
            result.push_back (id.toStdString());
    return result;
}

std::string DesktopDriver::waitForWindow (const std::string& title, int timeoutMs)
{
    std::string found;
    // The id is stored by the same poll that ends the wait. After a time-out the last poll has
    // left it empty.
    waitFor ([&] { const auto ids = visibleWindows (title); found = ids.empty() ? "" : ids.front(); return ! found.empty(); },
             timeoutMs);
    return found;
}

bool DesktopDriver::waitUntilGone (const std::string& title, int timeoutMs)
{
    if (waitFor ([&] { return visibleWindows (title).empty(); }, timeoutMs))
        return true;

    // Which windows of that title are still there, and whose: the failure says more than false.
    std::fprintf (stderr, "still visible after %d ms, windows titled \"%s\":\n", timeoutMs, title.c_str());
    // This is a fresh search, so the list can be empty if the window went just after the time-out.
    for (const auto& id : visibleWindows (title))
        std::fprintf (stderr, "  %s (pid %s)\n", id.c_str(),
                      juce::String (run ("xdotool getwindowpid " + id)).trim().toRawUTF8());
    std::fprintf (stderr, "processes: %s\n", run ("ps -eo pid,ppid,etimes,args --forest | grep -v ' ps ' | grep vellumark").c_str());
    return false;
}

std::vector<std::string> DesktopDriver::windowsOfProcess (int pid)
{
    std::vector<std::string> result;
    for (const auto& id : lines (run ("xdotool search --pid " + std::to_string (pid))))
        result.push_back (id.toStdString());
    return result;
}

bool DesktopDriver::isViewable (const std::string& windowId)
{
    // A mapped window inside an unmapped parent reads IsUnviewable and gives false, as does an id
    // that no longer exists.
    return juce::String (run ("xwininfo -id " + windowId)).contains ("Map State: IsViewable");
}

juce::Rectangle<int> DesktopDriver::geometry (const std::string& windowId)
{
    // xwininfo, not xdotool: under a reparenting window manager xdotool counts the frame's offset twice.
    int x = 0, y = 0, w = 0, h = 0;
    // Each value follows the first colon of its line. If the window is gone no line matches and
    // the rectangle stays all zero, which settledPosition relies on.
    for (const auto& line : lines (run ("xwininfo -id " + windowId)))
    {
        const auto value = line.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();
        const auto key = line.trim();
        if (key.startsWith ("Absolute upper-left X:")) x = value;
        else if (key.startsWith ("Absolute upper-left Y:")) y = value;
        else if (key.startsWith ("Width:")) w = value;
        else if (key.startsWith ("Height:")) h = value;
    }
    return { x, y, w, h };
}

std::vector<std::string> DesktopDriver::stackingOrder()
{
    // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x400007, 0x600011"
    std::vector<std::string> result;
    const auto text = juce::String (run ("xprop -root _NET_CLIENT_LIST_STACKING")).fromFirstOccurrenceOf ("#", false, false);
    // The ids become decimal so that they compare equal to those from xdotool: 0x400007 becomes
    // 4194311. Without a '#' in the output the text is empty, and so is the result.
    for (const auto& hex : juce::StringArray::fromTokens (text, ", \n", ""))
        if (hex.startsWith ("0x"))
            result.push_back (std::to_string (hex.substring (2).getHexValue64()));
    return result;
}

juce::Point<int> DesktopDriver::settledPosition (const std::string& windowId)
{
    auto last = geometry (windowId);
    for (int i = 0; i < 25; ++i)
    {
        juce::Thread::sleep (200);
        const auto now = geometry (windowId);
        // Two zero rectangles also agree, so the width check keeps a window that cannot be read
        // from counting as settled.
        if (now == last && now.getWidth() > 0)
            break;
        last = now;
    }
    // If the reads never agreed, this is simply the latest position.
    return last.getPosition();
}

juce::Image DesktopDriver::screenshot (const std::string& saveAs)
{
    // The random name keeps screenshots taken by programs running at once apart.
    const auto file = scratchFile ("vb-shot-" + juce::String (juce::Random::getSystemRandom().nextInt64()) + ".png");
    run ("import -window root " + quoted (file.getFullPathName().toStdString()));
    auto image = juce::ImageFileFormat::loadFrom (file);

    if (const char* dir = std::getenv ("VB_SCREENSHOT_DIR"); dir != nullptr && ! saveAs.empty())
    {
        juce::File (dir).createDirectory();
        file.copyFileTo (juce::File (dir).getChildFile (saveAs + ".png"));
    }
    file.deleteFile();
    return image;
}

juce::String DesktopDriver::readText (const juce::Image& shot, juce::Rectangle<int> area)
{
    // Tesseract reads dark text on a light ground best, and small UI text best when it is scaled up.
    const auto crop = shot.getClippedImage (area.getIntersection (shot.getBounds()));
    const auto name = juce::String (juce::Random::getSystemRandom().nextInt64());
    const auto in = scratchFile ("vb-ocr-" + name + ".png");
    const auto prepared = scratchFile ("vb-ocr-" + name + "-big.png");
    {
        // The inner scope closes the stream, so the PNG is complete on disk before convert opens
        // it.
        juce::FileOutputStream out (in);
        juce::PNGImageFormat().writeImageToStream (crop.createCopy(), out);
    }
    // Negating assumes light text on a dark ground; dark text on light would come out reversed.
    run ("convert " + quoted (in.getFullPathName().toStdString()) + " -colorspace Gray -negate -resize 300% "
         + quoted (prepared.getFullPathName().toStdString()));
    // Mode 6 treats the area as one uniform block of text.
    const auto text = run ("tesseract " + quoted (prepared.getFullPathName().toStdString()) + " stdout --psm 6");
    in.deleteFile();
    prepared.deleteFile();
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

int DesktopDriver::countPixelsNear (const juce::Image& shot, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int count = 0;
    // Parts of the area outside the screenshot add nothing to the count.
    const auto clipped = area.getIntersection (shot.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            if (isNear (shot.getPixelAt (x, y), colour, tolerance))
                ++count;
    return count;
}

// The limit is inclusive and holds for each channel separately: with 100 expected and a tolerance
// of 3, 97 to 103 pass. Alpha is not compared.
bool DesktopDriver::isNear (juce::Colour actual, juce::Colour expected, int tolerance)
{
    return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance
        && std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance
        && std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance;
}

// Fractions are cut off, and an area wholly outside the screenshot gives 0.
int DesktopDriver::maxBrightness (const juce::Image& shot, juce::Rectangle<int> area)
{
    int brightest = 0;
    const auto clipped = area.getIntersection (shot.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            brightest = std::max (brightest, (int) (shot.getPixelAt (x, y).getPerceivedBrightness() * 255.0f));
    return brightest;
}

void DesktopDriver::closeWindow (const std::string& windowId)
{
    // This only sends the request; the window may still be there on return, so follow it with
    // waitUntilGone.
    run ("wmctrl -i -c " + windowId);
}

void DesktopDriver::click (juce::Point<int> at, int button)
{
    // The short sleep gives the program under the pointer time to notice the move before the
    // press.
    run ("xdotool mousemove " + std::to_string (at.x) + " " + std::to_string (at.y) + " sleep 0.1 click " + std::to_string (button));
}

void DesktopDriver::doubleClick (juce::Point<int> at)
{
    // Both clicks come from one xdotool command, so process start-up cannot stretch the 80 ms
    // between them.
    run ("xdotool mousemove " + std::to_string (at.x) + " " + std::to_string (at.y)
         + " sleep 0.1 click --repeat 2 --delay 80 1");
}

void DesktopDriver::key (const std::string& keyName, int times)
{
    for (int i = 0; i < times; ++i)
        run ("xdotool key " + keyName);
}
