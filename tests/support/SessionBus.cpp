/*
 * Starts a dbus-daemon on a socket in the given folder, connects an sd-bus client to it and turns
 * replies into plain C++ values. The client pointer stays null unless the connection could be
 * started; the query methods check it first and then return an empty result. Each query makes one
 * blocking call, walks the reply with sd-bus's read cursor, copies out what it needs and only then
 * releases the reply. Nested values go through two helpers that enter and leave containers in the
 * order of the signature.
 */
#include "SessionBus.h"
#include "WaitUntil.h"
#include <systemd/sd-bus.h>
#include <csignal>
#include <cstdarg>

namespace
{
// Appends the pixmaps of an a(iiay) at the message's cursor to out. When it fails midway, those
// already read stay in out: pixmapProperty returns them, toolTip gives up the whole tip.
bool readPixmaps (sd_bus_message* m, std::vector<SessionBus::Pixmap>& out)
{
    if (sd_bus_message_enter_container (m, 'a', "(iiay)") < 0)
        return false;
    int r;
    // Entering gives a positive number for an element, 0 at the end of the array and a negative
    // one on error, so r is checked again after the loop.
    while ((r = sd_bus_message_enter_container (m, 'r', "iiay")) > 0)
    {
        SessionBus::Pixmap p;
        const void* bytes = nullptr;
        size_t size = 0;
        if (sd_bus_message_read (m, "ii", &p.width, &p.height) < 0
            || sd_bus_message_read_array (m, 'y', &bytes, &size) < 0
            || sd_bus_message_exit_container (m) < 0)
            return false;
        // The bytes belong to the message and go when it is released, hence the copy.
        p.argb.assign ((const uint8_t*) bytes, (const uint8_t*) bytes + size);
        out.push_back (std::move (p));
    }
    return r >= 0 && sd_bus_message_exit_container (m) >= 0;
}

// Reads one (ia{sv}av): the id, the properties, then the children, each a variant holding the same
// structure, which is read by recursion. False as soon as a step fails; the node may then be half
// filled.
bool readMenuNode (sd_bus_message* m, SessionBus::MenuNode& node)
{
    if (sd_bus_message_enter_container (m, 'r', "ia{sv}av") < 0 || sd_bus_message_read (m, "i", &node.id) < 0
        || sd_bus_message_enter_container (m, 'a', "{sv}") < 0)
        return false;
    int r;
    while ((r = sd_bus_message_enter_container (m, 'e', "sv")) > 0)
    {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        // The value is a variant: peeking gives the signature inside it ("s", "b") without moving
        // the cursor, so the matching read can be chosen.
        if (sd_bus_message_read (m, "s", &key) < 0 || sd_bus_message_peek_type (m, &type, &contents) < 0)
            return false;
        const std::string kind (contents != nullptr ? contents : "");
        if (kind == "s")
        {
            const char* value = nullptr;
            if (sd_bus_message_read (m, "v", "s", &value) < 0)
                return false;
            node.properties[key] = value;
        }
        else if (kind == "b")
        {
            // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for it.
            int value = 0;
            if (sd_bus_message_read (m, "v", "b", &value) < 0)
                return false;
            node.properties[key] = value ? "true" : "false";
        }
        else if (sd_bus_message_skip (m, "v") < 0)
            return false;
        // An entry can be left only when its value has been consumed, which is why values of other
        // types are skipped above and not just ignored.
        if (sd_bus_message_exit_container (m) < 0)
            return false;
    }
    if (r < 0 || sd_bus_message_exit_container (m) < 0 || sd_bus_message_enter_container (m, 'a', "v") < 0)
        return false;
    while ((r = sd_bus_message_enter_container (m, 'v', "(ia{sv}av)")) > 0)
    {
        // The child is filled in place. The recursion adds only to that child's own children, so
        // the reference to it stays valid.
        node.children.emplace_back();
        if (! readMenuNode (m, node.children.back()) || sd_bus_message_exit_container (m) < 0)
            return false;
    }
    // The first exit leaves the array of children, the second the node's structure, so the
    // caller's cursor stands just behind this node.
    return r >= 0 && sd_bus_message_exit_container (m) >= 0 && sd_bus_message_exit_container (m) >= 0;
}
}

SessionBus::SessionBus (const juce::File& folder)
{
    const auto socket = folder.getChildFile ("session-bus").getFullPathName().toStdString();
    const auto address = "unix:path=" + socket;
    if (! daemon.start ({ "dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address },
                        Process::Options { {}, {}, Process::Output::discard, Process::Output::discard, {}, SIGKILL }))
        return;
    // The daemon starts in a process of its own; connecting before its socket exists would fail.
    if (! waitUntil (std::chrono::seconds (10), [&] { return juce::File (socket).exists(); }, std::chrono::milliseconds (20)))
        return;

    if (sd_bus_new (&client) < 0)
        return;
    if (sd_bus_set_address (client, address.c_str()) < 0 || sd_bus_set_bus_client (client, 1) < 0
        || sd_bus_start (client) < 0)
    {
        // The call returns null, so client is null again and later queries return at once.
        client = sd_bus_flush_close_unref (client);
        return;
    }
    // Set last, so a failure at an earlier step leaves the address empty.
    busAddress = address;
}

SessionBus::~SessionBus()
{
    // The client goes first, while the daemon is still there to take what is flushed.
    if (client != nullptr)
        sd_bus_flush_close_unref (client);
    daemon.signal (SIGTERM);
    daemon.waitForExit (std::chrono::seconds (5));
}

// The type must be a single character for a value that sd-bus reads as a C string, since it serves
// both as the expected signature and as the type to read.
std::optional<std::string> SessionBus::stringProperty (const std::string& service, const char* path,
                                                       const char* interface, const char* name, const char* type)
{
    if (client == nullptr)
        return {};
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char* value = nullptr;
    std::optional<std::string> result;
    if (sd_bus_get_property (client, service.c_str(), path, interface, name, &error, &reply, type) >= 0
        && sd_bus_message_read_basic (reply, type[0], &value) >= 0)
        result = std::string (value);
    // The result holds its own copy of the string by now; value pointed into the reply.
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    return result;
}

std::vector<SessionBus::Pixmap> SessionBus::pixmapProperty (const std::string& service, const char* path,
                                                            const char* interface, const char* name)
{
    std::vector<Pixmap> result;
    if (client == nullptr)
        return result;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property (client, service.c_str(), path, interface, name, &error, &reply, "a(iiay)") >= 0)
        readPixmaps (reply, result);
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    return result;
}

std::optional<SessionBus::ToolTip> SessionBus::toolTip (const std::string& service, const char* path)
{
    if (client == nullptr)
        return {};
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<ToolTip> result;
    if (sd_bus_get_property (client, service.c_str(), path, "org.kde.StatusNotifierItem", "ToolTip", &error,
                             &reply, "(sa(iiay)ss)") >= 0)
    {
        // Filled aside and handed over only when all four parts were read, so a caller gets a
        // complete tip or none.
        ToolTip tip;
        const char *icon = nullptr, *title = nullptr, *text = nullptr;
        if (sd_bus_message_enter_container (reply, 'r', "sa(iiay)ss") >= 0 && sd_bus_message_read (reply, "s", &icon) >= 0
            && readPixmaps (reply, tip.pixmaps) && sd_bus_message_read (reply, "ss", &title, &text) >= 0)
        {
            tip.iconName = icon;
            tip.title = title;
            tip.text = text;
            result = tip;
        }
    }
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    return result;
}

std::optional<SessionBus::MenuNode> SessionBus::menuLayout (const std::string& service, const std::string& path)
{
    if (client == nullptr)
        return {};
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<MenuNode> result;
    uint32_t revision = 0;
    // The arguments ask for the children of item 0 (the root), to depth -1 (the whole tree), with
    // an empty list of property names (all properties). The array takes its count, 0, and no
    // strings after it. The revision comes before the layout in the reply and must be read first.
    if (sd_bus_call_method (client, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout", &error,
                            &reply, "iias", 0, -1, 0) >= 0
        && sd_bus_message_read (reply, "u", &revision) >= 0)
    {
        MenuNode root;
        if (readMenuNode (reply, root))
            result = root;
    }
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    return result;
}

// The variable arguments must match types, as sd-bus takes them from the list by that signature
// alone. The reply's contents are dropped: only success is reported.
bool SessionBus::call (const std::string& service, const char* path, const char* interface, const char* method,
                       const char* types, ...)
{
    if (client == nullptr)
        return false;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    va_list args;
    va_start (args, types);
    int r = sd_bus_message_new_method_call (client, &message, service.c_str(), path, interface, method);
    if (r >= 0)
        r = sd_bus_message_appendv (message, types, args);
    va_end (args);
    // The time limit is in microseconds: 5000000 is 5 s. An error reply from the service also
    // makes r negative.
    if (r >= 0)
        r = sd_bus_call (client, message, 5000000, &error, &reply);
    sd_bus_message_unref (message);
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    return r >= 0;
}
