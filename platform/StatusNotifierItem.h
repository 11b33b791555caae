#pragma once
#include <juce_graphics/juce_graphics.h>
#include <functional>
#include <memory>
#include <vector>

/*  The program's tray icon as a StatusNotifierItem on the D-Bus session bus, the kind of tray icon GNOME
    (with its AppIndicator extension), KDE Plasma, Xfce and Cinnamon show. The item sits at
    /StatusNotifierItem under the name org.kde.StatusNotifierItem-<pid>-1, its menu at /MenuBar
    (com.canonical.dbusmenu), and it registers with the desktop's org.kde.StatusNotifierWatcher, again
    whenever a watcher appears.

    isHosted() says whether a watcher took the item and reports a host that shows it; the owner uses that
    to show exactly one icon (this one, or an XEmbed icon when nobody shows this one). onHostChanged is
    called whenever that answer changes.

    Linux only; elsewhere isHosted() stays false. Message thread only: the bus's descriptor is watched on
    JUCE's Linux event loop, so method calls from the host (Activate, the menu's events) and the watcher's
    signals are handled on the message thread; onActivate, the menu items' actions and onHostChanged are
    called there too, after the bus message that caused them has been answered.
*/
class StatusNotifierItem
{
public:
    struct MenuItem
    {
        juce::String label;              // empty: a separator
        std::function<void()> action;
    };

    StatusNotifierItem (juce::String id, juce::String title, const juce::Image& icon,
                        std::vector<MenuItem> menu, std::function<void()> onActivate);
    ~StatusNotifierItem();

    /** True while a watcher holds the item and a host shows it. */
    bool isHosted() const;

    /** The name the item holds on the bus, or empty without a session bus. */
    juce::String busName() const;

    std::function<void()> onHostChanged;

    /** The icon as the protocol carries it: 32-bit ARGB pixels, each in network byte order, row by row. */
    static std::vector<uint8_t> toNetworkArgb (const juce::Image& image);

    class Connection;

private:
    std::unique_ptr<Connection> connection;

    JUCE_DECLARE_NON_COPYABLE (StatusNotifierItem)
};
