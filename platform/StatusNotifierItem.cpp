#include "StatusNotifierItem.h"

// Writes four bytes per pixel in the order alpha, red, green, blue, row by row from the top,
// whatever the image's own memory layout is. An opaque red pixel becomes 255, 255, 0, 0, and a 22
// by 22 icon gives 1936 bytes. An invalid image gives an empty vector, which appendPixmaps treats
// as no icon.
std::vector<uint8_t> StatusNotifierItem::toNetworkArgb (const juce::Image& image)
{
    std::vector<uint8_t> bytes;
    if (! image.isValid())
        return bytes;

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    bytes.reserve ((size_t) (image.getWidth() * image.getHeight() * 4));
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour (x, y);   // not premultiplied
            bytes.insert (bytes.end(), { c.getAlpha(), c.getRed(), c.getGreen(), c.getBlue() });
        }
    }
    return bytes;
}

#if defined(__linux__)
 #include <juce_events/juce_events.h>
 #include <systemd/sd-bus.h>
 #include <poll.h>
 #include <unistd.h>

namespace
{
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
// In microseconds, so the registration call waits at most 2 seconds for its reply.
constexpr uint64_t callTimeoutUs = 2000000;
constexpr int pumpIntervalMs = 500;
constexpr int rootId = 0;
}

/*  The bus connection and everything on it. Its handlers are sd-bus callbacks (static functions that
    get `this` as userdata); each answers its message and leaves work that may call out of this class
    (actions, the host check) to run after sd_bus_process returns. */
class StatusNotifierItem::Connection : private juce::Timer
{
public:
    // Sets everything up in dependency order. If opening the bus or any step of the setup chain
    // fails, bus is null, name is empty and hosted is false, and neither timer nor descriptor
    // callback is started. A missing watcher is not such a failure: the object stays on the bus
    // and waits for one to appear.
    Connection (StatusNotifierItem& owner_, juce::String id_, juce::String title_, const juce::Image& icon,
                std::vector<MenuItem> menu_, std::function<void()> activate)
        : owner (owner_), id (std::move (id_)), title (std::move (title_)), menu (std::move (menu_)),
          onActivate (std::move (activate))
    {
        iconWidth = icon.getWidth();
        iconHeight = icon.getHeight();
        iconPixels = toNetworkArgb (icon);

        if (sd_bus_open_user (&bus) < 0)
        {
            bus = nullptr;
            return;
        }

        // The process id makes the name differ between processes: process 4321 asks for
        // org.kde.StatusNotifierItem-4321-1. The suffix is constant, so one process can hold one
        // item at a time.
        name = "org.kde.StatusNotifierItem-" + std::to_string (getpid()) + "-1";
        // The null slot arguments tie the object tables and matches to the bus, so closing the bus
        // also removes them. The first match sees the watcher start, stop or restart, after which
        // the item must register again; the other two see hosts come and go.
        if (sd_bus_request_name (bus, name.c_str(), 0) < 0
            || sd_bus_add_object_vtable (bus, nullptr, itemPath, itemInterface, itemTable, this) < 0
            || sd_bus_add_object_vtable (bus, nullptr, menuPath, menuInterface, menuTable, this) < 0
            || sd_bus_add_match (bus, nullptr,
                                 "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                 "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                                 onWatcherSignal, this) < 0
            || sd_bus_add_match (bus, nullptr,
                                 "type='signal',interface='org.kde.StatusNotifierWatcher',"
                                 "member='StatusNotifierHostRegistered'", onWatcherSignal, this) < 0
            || sd_bus_add_match (bus, nullptr,
                                 "type='signal',interface='org.kde.StatusNotifierWatcher',"
                                 "member='StatusNotifierHostUnregistered'", onWatcherSignal, this) < 0)
        {
            // The call returns null, which marks the object as inert for pump and the destructor.
            bus = sd_bus_flush_close_unref (bus);
            name.clear();
            return;
        }

        // Must follow the name request and both tables, because the watcher and hosts may query
        // the item as soon as they learn its name.
        registerWithWatcher();
        fd = sd_bus_get_fd (bus);
        juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { pump(); }, POLLIN);
        // A blocking sd_bus_call can also read unrelated messages into sd-bus's queue; the
        // descriptor then no longer reports them as readable, and the timer makes sure they are
        // handled.
        startTimer (pumpIntervalMs);   // for sd-bus's own time-outs and anything queued for writing
        // Handles at once whatever arrived during the blocking calls of the registration.
        pump();
    }

    ~Connection() override
    {
        // Both callers of pump are stopped before the bus goes away. The descriptor belongs to the
        // bus, so its callback has to be unregistered while it is still open.
        stopTimer();
        if (bus == nullptr)
            return;
        juce::LinuxEventLoop::unregisterFdCallback (fd);
        sd_bus_release_name (bus, name.c_str());
        sd_bus_flush_close_unref (bus);
    }

    // Written only by registerWithWatcher; true means the last registration succeeded and the
    // watcher reported a host.
    bool hosted = false;
    std::string name;

private:
    void timerCallback() override { pump(); }

    // Handles pending messages, then the watcher check, then sends the output, then runs the
    // queued actions. The order matters: the check may queue a host notification for the last
    // step, and nothing may use this object after the actions.
    void pump()
    {
        if (bus == nullptr)
            return;
        // Each call handles at most one message and returns a positive number while there is
        // progress; zero means idle, and a negative result is an error that also ends the loop.
        while (sd_bus_process (bus, nullptr) > 0) {}

        // The signal handler only sets the flag, so a batch of several signals leads to one
        // registration, made here and not inside a handler.
        if (watcherChanged)
        {
            watcherChanged = false;
            registerWithWatcher();
        }
        // Replies leave before the actions run, so a caller gets its answer even when the action
        // destroys this connection.
        sd_bus_flush (bus);

        // An action may end with this connection destroyed: nothing of it is touched after the first one.
        auto work = std::move (afterProcessing);
        // The queue is moved into a local and emptied before anything runs. An action that causes
        // another pump finds no old entries to run twice, and the loop does not depend on the
        // member still existing.
        afterProcessing.clear();
        for (auto& w : work)
            w();
    }

    /** Registers the item (when a watcher runs) and asks it whether a host shows items; updates hosted. */
    void registerWithWatcher()
    {
        // Blocks the calling thread until the watcher answers or the wait ends. With no watcher
        // running the first call fails, nowHosted stays false, and a host known before is reported
        // as gone.
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        bool nowHosted = false;

        auto* call = (sd_bus_message*) nullptr;
        if (sd_bus_message_new_method_call (bus, &call, watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem") >= 0
            && sd_bus_message_append (call, "s", name.c_str()) >= 0
            && sd_bus_call (bus, call, callTimeoutUs, &error, &reply) >= 0)
        {
            int value = 0;
            // Frees and resets the error so the property request can use the same variable.
            sd_bus_error_free (&error);
            if (sd_bus_get_property_trivial (bus, watcherName, watcherPath, watcherName,
                                             "IsStatusNotifierHostRegistered", &error, 'b', &value) >= 0)
                nowHosted = value != 0;
        }
        // The unref and free calls accept values that are still null, so success and every failure
        // share this clean-up.
        sd_bus_message_unref (call);
        sd_bus_message_unref (reply);
        sd_bus_error_free (&error);

        // Only a real change is announced. The notification is queued, not called, because the
        // owner's callback may destroy this connection.
        if (nowHosted != hosted)
        {
            hosted = nowHosted;
            afterProcessing.push_back ([this]
            {
                if (owner.onHostChanged)
                    owner.onHostChanged();
            });
        }
    }

    // Valid only because the constructor passes this as userdata in each registration.
    static Connection& self (void* userdata) { return *static_cast<Connection*> (userdata); }

    // Shared by all three matches; the message is not read, since registerWithWatcher asks for the
    // current state anyway.
    static int onWatcherSignal (sd_bus_message*, void* userdata, sd_bus_error*)
    {
        self (userdata).watcherChanged = true;
        return 0;
    }

    //==============================================================================
    // The item

    static int getString (sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        const std::string p (property);
        std::string value;
        // One getter serves four properties and picks the value by name. A property that is added
        // to itemTable with this getter also needs a branch here, or it is sent as an empty
        // string.
        if (p == "Category")    value = "ApplicationStatus";
        else if (p == "Id")     value = c.id.toStdString();
        else if (p == "Title")  value = c.title.toStdString();
        else if (p == "Status") value = "Active";
        return sd_bus_message_append (reply, "s", value.c_str());
    }

    // Writes an array of (width, height, bytes) entries, holding one entry or none. With a null
    // connection or no pixels the array is still opened and closed, because the reply must match
    // the declared type even when it is empty.
    static int appendPixmaps (sd_bus_message* reply, const Connection* c)
    {
        int r = sd_bus_message_open_container (reply, 'a', "(iiay)");
        if (r >= 0 && c != nullptr && ! c->iconPixels.empty())
        {
            if ((r = sd_bus_message_open_container (reply, 'r', "iiay")) < 0
                || (r = sd_bus_message_append (reply, "ii", c->iconWidth, c->iconHeight)) < 0
                || (r = sd_bus_message_append_array (reply, 'y', c->iconPixels.data(), c->iconPixels.size())) < 0
                || (r = sd_bus_message_close_container (reply)) < 0)
                return r;
        }
        return r < 0 ? r : sd_bus_message_close_container (reply);
    }

    static int getIconPixmap (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                              void* userdata, sd_bus_error*)
    {
        return appendPixmaps (reply, &self (userdata));
    }

    static int getNoPixmap (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return appendPixmaps (reply, nullptr);
    }

    // The structure has a fixed order: icon name, pixmaps, title, text. The name and the text are
    // sent empty, so the tooltip consists of the icon's pixels and the title.
    static int getToolTip (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        int r;
        if ((r = sd_bus_message_open_container (reply, 'r', "sa(iiay)ss")) < 0
            || (r = sd_bus_message_append (reply, "s", "")) < 0
            || (r = appendPixmaps (reply, &c)) < 0
            || (r = sd_bus_message_append (reply, "ss", c.title.toRawUTF8(), "")) < 0)
            return r;
        return sd_bus_message_close_container (reply);
    }

    static int getEmpty (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "s", "");
    }

    static int getFalse (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "b", 0);
    }

    static int getZero (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "i", 0);
    }

    static int getMenuPath (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "o", menuPath);
    }

    // Serves both Activate and SecondaryActivate, so either click runs the same action; the
    // pointer coordinates in the call are not read. The action is queued as a copy and runs after
    // the reply has been flushed.
    static int activate (sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        if (c.onActivate)
            c.afterProcessing.push_back (c.onActivate);
        return sd_bus_reply_method_return (call, "");
    }

    // An empty reply tells the caller that ContextMenu or Scroll was accepted, where an unknown
    // method would give an error.
    static int ignoreCall (sd_bus_message* call, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_return (call, "");
    }

    //==============================================================================
    // The menu: the root (id 0) holds the items, whose ids are their position in `menu` plus one.

    bool isItem (int itemId) const { return itemId > 0 && itemId <= (int) menu.size(); }

    // Writes the property dictionary of the root or of one item. The id must be rootId or pass
    // isItem, because it is used as an index without a check; the callers test it first.
    int appendProperties (sd_bus_message* m, int itemId) const
    {
        int r = sd_bus_message_open_container (m, 'a', "{sv}");
        // Each step runs only while r is not negative, so the first error skips the rest and comes
        // out at the return. The variant is written with the type given, and booleans are passed
        // as int.
        auto entry = [&] (const char* key, const char* type, auto value)
        {
            if (r >= 0) r = sd_bus_message_open_container (m, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append (m, "s", key);
            if (r >= 0) r = sd_bus_message_append (m, "v", type, value);
            if (r >= 0) r = sd_bus_message_close_container (m);
        };

        if (itemId == rootId)
            entry ("children-display", "s", "submenu");
        else if (menu[(size_t) itemId - 1].label.isEmpty())
            entry ("type", "s", "separator");
        else
        {
            entry ("label", "s", menu[(size_t) itemId - 1].label.toRawUTF8());
            entry ("enabled", "b", 1);
            entry ("visible", "b", 1);
        }
        return r < 0 ? r : sd_bus_message_close_container (m);
    }

    // Writes one node as (id, properties, children), calling itself for the children. Depth 0
    // leaves the children out and a negative depth does not limit them. With three items, id 0 and
    // depth 1 give the root with nodes 1, 2 and 3, each written at depth 0. Items have no
    // submenus, so their child array is empty at any depth, but it is still written to keep the
    // type valid.
    int appendLayout (sd_bus_message* m, int itemId, int depth) const
    {
        int r;
        if ((r = sd_bus_message_open_container (m, 'r', "ia{sv}av")) < 0
            || (r = sd_bus_message_append (m, "i", itemId)) < 0
            || (r = appendProperties (m, itemId)) < 0
            || (r = sd_bus_message_open_container (m, 'a', "v")) < 0)
            return r;

        if (itemId == rootId && depth != 0)
        {
            for (int child = 1; child <= (int) menu.size(); ++child)
            {
                if ((r = sd_bus_message_open_container (m, 'v', "(ia{sv}av)")) < 0
                    || (r = appendLayout (m, child, depth - 1)) < 0
                    || (r = sd_bus_message_close_container (m)) < 0)
                    return r;
            }
        }

        if ((r = sd_bus_message_close_container (m)) < 0)
            return r;
        return sd_bus_message_close_container (m);
    }

    static int getLayout (sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        auto& c = self (userdata);
        int parent = 0, depth = 0;
        int r = sd_bus_message_read (call, "ii", &parent, &depth);
        if (r < 0)
            return r;
        // Refused here because appendLayout and appendProperties rely on a valid id.
        if (parent != rootId && ! c.isItem (parent))
            return sd_bus_error_set (error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item");

        sd_bus_message* reply = nullptr;
        // The chain stops at the first failure and sends nothing; sd-bus turns a negative handler
        // result into an error reply. A null bus in sd_bus_send means the bus the message belongs
        // to.
        if ((r = sd_bus_message_new_method_return (call, &reply)) >= 0
            && (r = sd_bus_message_append (reply, "u", revision)) >= 0
            && (r = c.appendLayout (reply, parent, depth)) >= 0)
            r = sd_bus_send (nullptr, reply, nullptr);
        sd_bus_message_unref (reply);
        return r;
    }

    static int getGroupProperties (sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        const int32_t* ids = nullptr;
        size_t size = 0;
        // The size comes back in bytes, not in elements: 12 bytes are three ids. The pointer
        // refers to memory inside the message, so the ids are copied.
        int r = sd_bus_message_read_array (call, 'i', (const void**) &ids, &size);
        if (r < 0)
            return r;

        std::vector<int> wanted (ids, ids + size / sizeof (int32_t));
        // An empty request means the whole menu, including the root: three items give ids 0, 1, 2
        // and 3.
        if (wanted.empty())
            for (int i = 0; i <= (int) c.menu.size(); ++i)
                wanted.push_back (i);

        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return (call, &reply)) >= 0
            && (r = sd_bus_message_open_container (reply, 'a', "(ia{sv})")) >= 0)
        {
            for (auto itemId : wanted)
            {
                // Unknown ids are left out of the answer, so one stale id does not fail the whole
                // request.
                if (itemId != rootId && ! c.isItem (itemId))
                    continue;
                if ((r = sd_bus_message_open_container (reply, 'r', "ia{sv}")) < 0
                    || (r = sd_bus_message_append (reply, "i", itemId)) < 0
                    || (r = c.appendProperties (reply, itemId)) < 0
                    || (r = sd_bus_message_close_container (reply)) < 0)
                    break;
            }
            // After a break r is negative, so the half-written reply is dropped and not sent.
            if (r >= 0 && (r = sd_bus_message_close_container (reply)) >= 0)
                r = sd_bus_send (nullptr, reply, nullptr);
        }
        sd_bus_message_unref (reply);
        return r;
    }

    // Answers the type of a separator and the label of an ordinary item; other keys, the root and
    // unknown ids end in the error.
    static int getMenuProperty (sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        auto& c = self (userdata);
        int itemId = 0;
        const char* key = nullptr;
        int r = sd_bus_message_read (call, "is", &itemId, &key);
        if (r < 0)
            return r;
        if (c.isItem (itemId))
        {
            const auto& item = c.menu[(size_t) itemId - 1];
            const std::string k (key);
            if (item.label.isEmpty() && k == "type")
                return sd_bus_reply_method_return (call, "v", "s", "separator");
            if (item.label.isNotEmpty() && k == "label")
                return sd_bus_reply_method_return (call, "v", "s", item.label.toRawUTF8());
        }
        return sd_bus_error_set (error, SD_BUS_ERROR_INVALID_ARGS, "No such menu item property");
    }

    // Common end point of Event and EventGroup. Other event kinds, the root, unknown ids and
    // entries without an action are ignored. The queue gets a copy of the action, which stays
    // valid if running it destroys the menu.
    void clicked (int itemId, const std::string& eventId)
    {
        if (eventId == "clicked" && isItem (itemId) && menu[(size_t) itemId - 1].action)
            afterProcessing.push_back (menu[(size_t) itemId - 1].action);
    }

    static int event (sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        int itemId = 0;
        const char* eventId = nullptr;
        int r = sd_bus_message_read (call, "is", &itemId, &eventId);
        if (r < 0)
            return r;
        c.clicked (itemId, eventId);
        return sd_bus_reply_method_return (call, "");
    }

    static int eventGroup (sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto& c = self (userdata);
        int r = sd_bus_message_enter_container (call, 'a', "(isvu)");
        if (r < 0)
            return r;
        // Entering returns 1 for each element, 0 at the end of the array and a negative number on
        // error, hence the test of r after the loop.
        while ((r = sd_bus_message_enter_container (call, 'r', "isvu")) > 0)
        {
            int itemId = 0;
            const char* eventId = nullptr;
            if ((r = sd_bus_message_read (call, "is", &itemId, &eventId)) < 0
                || (r = sd_bus_message_skip (call, "vu")) < 0
                || (r = sd_bus_message_exit_container (call)) < 0)
                return r;
            c.clicked (itemId, eventId);
        }
        if (r < 0)
            return r;
        return sd_bus_reply_method_return (call, "ai", 0);
    }

    // False tells the host that its copy of the menu needs no update, which holds because the menu
    // is constant.
    static int aboutToShow (sd_bus_message* call, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_return (call, "b", 0);
    }

    static int aboutToShowGroup (sd_bus_message* call, void*, sd_bus_error*)
    {
        return sd_bus_reply_method_return (call, "aiai", 0, 0);
    }

    static int getVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "u", 3);
    }

    static int getTextDirection (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "s", "ltr");
    }

    static int getMenuStatus (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "s", "normal");
    }

    static int getNoPaths (sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append (reply, "as", 0);
    }

    // The layout revision can stay constant because menu does not change; a menu that could change
    // would need a growing number and a LayoutUpdated signal.
    static constexpr uint32_t revision = 1;

    // sd-bus keeps a pointer to the table, so it must outlive the bus, which static storage
    // ensures. Each signature has to match exactly what its getter or handler writes. The CONST
    // flag promises values that do not change while the object exists, so a property made
    // changeable needs another flag and a change signal.
    static inline const sd_bus_vtable itemTable[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_PROPERTY ("Category", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("Id", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("Title", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("Status", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("WindowId", "i", getZero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("IconName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("IconThemePath", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("IconPixmap", "a(iiay)", getIconPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("OverlayIconName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("OverlayIconPixmap", "a(iiay)", getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("AttentionIconName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("AttentionIconPixmap", "a(iiay)", getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("AttentionMovieName", "s", getEmpty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("ToolTip", "(sa(iiay)ss)", getToolTip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("ItemIsMenu", "b", getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("Menu", "o", getMenuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD ("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("SecondaryActivate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("ContextMenu", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("Scroll", "is", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL ("NewTitle", "", 0),
        SD_BUS_SIGNAL ("NewIcon", "", 0),
        SD_BUS_SIGNAL ("NewToolTip", "", 0),
        SD_BUS_SIGNAL ("NewStatus", "s", 0),
        SD_BUS_VTABLE_END
    };

    // The same rules apply as for itemTable. The declared inputs may be longer than what a handler
    // reads: Event declares "isvu" but reads only the id and the event name.
    static inline const sd_bus_vtable menuTable[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_PROPERTY ("Version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("TextDirection", "s", getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("Status", "s", getMenuStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("IconThemePath", "as", getNoPaths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD ("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("GetProperty", "is", "v", getMenuProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL ("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL ("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL ("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END
    };

    StatusNotifierItem& owner;
    const juce::String id, title;
    // Must keep its order, since an item's id is its position plus one and hosts send these ids
    // back.
    const std::vector<MenuItem> menu;
    const std::function<void()> onActivate;
    int iconWidth = 0, iconHeight = 0;
    std::vector<uint8_t> iconPixels;

    // Null means that setup failed and the object does nothing.
    sd_bus* bus = nullptr;
    // Borrowed from bus, which closes it; never close it separately.
    int fd = -1;
    bool watcherChanged = false;
    // Work for the end of pump, filled by handlers and by registerWithWatcher.
    std::vector<std::function<void()>> afterProcessing;
};

StatusNotifierItem::StatusNotifierItem (juce::String id, juce::String title, const juce::Image& icon,
                                        std::vector<MenuItem> menu, std::function<void()> onActivate)
    : connection (std::make_unique<Connection> (*this, std::move (id), std::move (title), icon,
                                                std::move (menu), std::move (onActivate)))
{
}

StatusNotifierItem::~StatusNotifierItem() = default;

// Returns the stored result of the last check without asking the bus, so it does not block.
bool StatusNotifierItem::isHosted() const      { return connection->hosted; }
juce::String StatusNotifierItem::busName() const { return juce::String (connection->name); }

#else

// An empty but complete type, so that code which destroys a Connection compiles here too.
class StatusNotifierItem::Connection {};

StatusNotifierItem::StatusNotifierItem (juce::String, juce::String, const juce::Image&,
                                        std::vector<MenuItem>, std::function<void()>) {}
StatusNotifierItem::~StatusNotifierItem() = default;
// Always false here, so a caller can test for a host without its own platform check.
bool StatusNotifierItem::isHosted() const        { return false; }
juce::String StatusNotifierItem::busName() const { return {}; }

#endif
