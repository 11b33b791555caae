#pragma once
#include <juce_gui_extra/juce_gui_extra.h>
#include <functional>
#include <memory>

#include "platform/StatusNotifierItem.h"

/*  The program's icon in the system tray (the notification area): a left click brings the status window
    back in front; a right click offers "Show Vellumark Bridge" and "Quit".

    Owned by BridgeApplication: made after the status window, destroyed first at shut-down. Message
    thread only.

    On Linux there are two kinds of tray, and the program shows exactly one icon at a time:
    - a StatusNotifierItem on the session bus (GNOME with its AppIndicator extension, KDE Plasma, Xfce,
      Cinnamon), used while a host on the bus shows it; the host draws the icon, its tooltip and its menu;
    - otherwise JUCE's XEmbed icon, a small window docked in a tray that follows the X system tray
      protocol. JUCE docks it only when it is made and shows no tooltip (the tooltip is set all the same).
      The window has an alpha channel only when the tray asks for one (_NET_SYSTEM_TRAY_VISUAL); for
      other trays it is opaque, of the screen's default depth, with the panel's colour behind the image.
    Every few seconds, and whenever the bus's host comes or goes, the icon checks which kind to show and
    docks again in a tray that started later or restarted; without that, a closed status window could
    come back only through a second launch.
*/
class TrayIcon : public juce::SystemTrayIconComponent, private juce::Timer
{
public:
    explicit TrayIcon (std::function<void()> onShow);
    ~TrayIcon() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    /** The 32 by 32 image shown: the square artwork scaled down, or the drawn fallback when it is invalid. */
    static juce::Image drawIcon (const juce::Image& source);

    static constexpr int redockCheckMs = 2000;

private:
    /** The menu's entries (an empty label is a separator), the same for the bus's menu and the XEmbed
        icon's pop-up. */
    std::vector<StatusNotifierItem::MenuItem> menuEntries() const;

    void timerCallback() override;
    void chooseIcon();
    void dockInTray();
    void leaveTray();

    std::function<void()> onShow;
    juce::Image icon;
    unsigned long dockedWith = 0;
    bool docked = false;
    std::unique_ptr<StatusNotifierItem> notifierItem;

    JUCE_DECLARE_NON_COPYABLE (TrayIcon)
};
