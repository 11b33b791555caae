#pragma once
#include "Process.h"
#include <juce_core/juce_core.h>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

/*  A private D-Bus session bus for one test: a real dbus-daemon listening on a socket in the given
    folder (ended with the object), and a client connection to it through which the test reads the
    properties of, and calls the methods of, what the program puts on the bus. Test thread only.
*/
class SessionBus
{
public:
    explicit SessionBus (const juce::File& folder);
    ~SessionBus();

    /** The address to hand to programs as DBUS_SESSION_BUS_ADDRESS; empty if the daemon did not start. */
    const std::string& address() const { return busAddress; }

    /** A property of type string, or of another type read as a string ("o" for an object path). */
    std::optional<std::string> stringProperty (const std::string& service, const char* path,
                                               const char* interface, const char* name, const char* type = "s");

    struct Pixmap
    {
        int width = 0, height = 0;
        std::vector<uint8_t> argb;   // network byte order, row by row
    };
    std::vector<Pixmap> pixmapProperty (const std::string& service, const char* path,
                                        const char* interface, const char* name);

    struct ToolTip
    {
        std::string iconName, title, text;
        std::vector<Pixmap> pixmaps;
    };
    std::optional<ToolTip> toolTip (const std::string& service, const char* path);

    /** A com.canonical.dbusmenu layout: string and boolean properties (booleans as "true"/"false"). */
    struct MenuNode
    {
        int id = -1;
        std::map<std::string, std::string> properties;
        std::vector<MenuNode> children;
    };
    std::optional<MenuNode> menuLayout (const std::string& service, const std::string& path);

    /** Calls a method with arguments in sd-bus's notation ("ii", 0, 0); false if it failed. */
    bool call (const std::string& service, const char* path, const char* interface, const char* method,
               const char* types, ...);

private:
    Process daemon;
    std::string busAddress;
    sd_bus* client = nullptr;
};
