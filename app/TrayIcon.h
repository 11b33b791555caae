#pragma once
#include <juce_gui_extra/juce_gui_extra.h>
#include <functional>

/*  The program's icon in the system tray (the notification area): a left click brings the status window
    back in front; a right click offers "Show Vellumark Bridge" and "Quit".

    Owned by BridgeApplication: made after the status window, destroyed first at shut-down. Message
    thread only.

    On Linux JUCE 7 docks the icon only when it is made, and shows no tooltip (the tooltip is set all the
    same). A tray that starts later, or that restarts, would leave the program without an icon, and a
    closed status window could then come back only through a second launch; so the icon watches for a
    new tray host every few seconds and docks again when one appears.
*/
class TrayIcon : public juce::SystemTrayIconComponent, private juce::Timer
{
public:
    explicit TrayIcon (std::function<void()> onShow);
    ~TrayIcon() override;

    void mouseDown (const juce::MouseEvent&) override;

    /** The 32 by 32 image shown: the square artwork scaled down, or the drawn fallback when it is invalid. */
    static juce::Image drawIcon (const juce::Image& source);

    static constexpr int redockCheckMs = 2000;

private:
    void timerCallback() override;

    std::function<void()> onShow;
    juce::Image icon;
    unsigned long dockedWith = 0;

    JUCE_DECLARE_NON_COPYABLE (TrayIcon)
};
