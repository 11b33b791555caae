/*
 * Serves the watcher object on the bus from a background thread and records the items that
 * register. The constructor does all the bus setup before it starts the thread; from then on only
 * that thread uses the connection, until the destructor has joined it. The sd-bus callbacks run
 * inside run() and share only the item list with the test thread, under the lock.
 */
#include "TrayWatcher.h"
#include "WaitUntil.h"
#include <systemd/sd-bus.h>

namespace
{
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
}

// For example, a caller :1.7 that passes "/Item" is stored as ":1.7", while one that passes
// "org.example.Item" is stored under that name.
int TrayWatcher::registerItem (sd_bus_message* call, void* userdata, sd_bus_error*)
{
    auto& self = *static_cast<TrayWatcher*> (userdata);
    const char* service = nullptr;
    int r = sd_bus_message_read (call, "s", &service);
    if (r < 0)
        return r;
    // An item may give its object path instead of its name; it is then the caller's name.
    const std::string item = service[0] == '/' ? sd_bus_message_get_sender (call) : service;
    {
        // Held for the insertion only, not during the bus calls below.
        std::lock_guard<std::mutex> guard (self.lock);
        self.items.push_back (item);
    }
    // Sent after the item is in the list, so whoever reads the property on this signal finds it
    // there.
    sd_bus_emit_signal (sd_bus_message_get_bus (call), watcherPath, watcherName, "StatusNotifierItemRegistered", "s", item.c_str());
    return sd_bus_reply_method_return (call, "");
}

int TrayWatcher::registerHost (sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return (call, "");
}

// Writes the property's value into the reply as an array of strings. After a failed append r stays
// negative, the rest are passed over and the error goes back to sd-bus.
int TrayWatcher::getItems (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto& self = *static_cast<TrayWatcher*> (userdata);
    std::lock_guard<std::mutex> guard (self.lock);
    int r = sd_bus_message_open_container (reply, 'a', "s");
    for (const auto& item : self.items)
        if (r >= 0)
            r = sd_bus_message_append (reply, "s", item.c_str());
    return r < 0 ? r : sd_bus_message_close_container (reply);
}

int TrayWatcher::getTrue (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append (reply, "b", 1);
}

int TrayWatcher::getVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append (reply, "i", 0);
}

TrayWatcher::TrayWatcher (const std::string& busAddress)
{
    // Static because sd-bus keeps using the table after it is added. The callbacks get the object
    // through the userdata pointer, this.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_METHOD ("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY ("RegisteredStatusNotifierItems", "as", getItems, 0, 0),
        SD_BUS_PROPERTY ("IsStatusNotifierHostRegistered", "b", getTrue, 0, 0),
        SD_BUS_PROPERTY ("ProtocolVersion", "i", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_SIGNAL ("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL ("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL ("StatusNotifierHostRegistered", "", 0),
        SD_BUS_SIGNAL ("StatusNotifierHostUnregistered", "", 0),
        SD_BUS_VTABLE_END
    };

    if (sd_bus_new (&bus) < 0)
    {
        bus = nullptr;
        return;
    }
    // The object is added before the name is requested, so it can answer as soon as the name is
    // visible. With flags 0 the request fails if another connection owns the name, and serving
    // stays false.
    if (sd_bus_set_address (bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client (bus, 1) < 0 || sd_bus_start (bus) < 0
        || sd_bus_add_object_vtable (bus, nullptr, watcherPath, watcherName, table, this) < 0
        || sd_bus_request_name (bus, watcherName, 0) < 0)
    {
        bus = sd_bus_flush_close_unref (bus);
        return;
    }
    serving = true;
    thread = std::thread ([this] { run(); });
}

TrayWatcher::~TrayWatcher()
{
    // The loop sees this after its current wait, at most about 50 ms. The connection may be used
    // here only once the thread has ended.
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (bus != nullptr)
    {
        sd_bus_release_name (bus, watcherName);
        sd_bus_flush_close_unref (bus);
    }
}

void TrayWatcher::run()
{
    sd_bus_emit_signal (bus, watcherPath, watcherName, "StatusNotifierHostRegistered", "");
    while (! stopping)
    {
        int r;
        // Handles everything queued before waiting: a positive result means there may be more, 0
        // that nothing is left.
        while ((r = sd_bus_process (bus, nullptr)) > 0) {}
        if (r < 0)
            break;
        // In microseconds, so 50 ms: the wait is bounded to let the loop look at stopping again.
        sd_bus_wait (bus, 50000);
    }
}

std::vector<std::string> TrayWatcher::registeredItems() const
{
    std::lock_guard<std::mutex> guard (lock);
    return items;
}

std::string TrayWatcher::waitForItem (size_t count, int timeoutMs) const
{
    std::string found;
    waitUntil (std::chrono::milliseconds (timeoutMs), [&]
    {
        const auto now = registeredItems();
        // Takes the newest item, not the one numbered count: with count 1 and two registrations
        // already in, it is the second.
        if (now.size() >= count)
            found = now.back();
        return ! found.empty();
    }, std::chrono::milliseconds (20));
    return found;
}
