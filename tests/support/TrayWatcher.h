#pragma once
#include <systemd/sd-bus.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/*  A StatusNotifierWatcher, as a desktop's tray provides one, on a test's session bus: it holds the name
    org.kde.StatusNotifierWatcher while it lives, takes the items that register and says a host shows
    them (IsStatusNotifierHostRegistered true). It runs its own bus connection on a thread of its own;
    registeredItems() and waitForItem() may be called from the test thread at any time.
*/
class TrayWatcher
{
public:
    explicit TrayWatcher (const std::string& busAddress);
    ~TrayWatcher();

    /** Whether it holds the watcher's name on the bus. */
    bool isServing() const { return serving; }

    /** The bus names of the items registered so far, in order (a repeated registration counts again). */
    std::vector<std::string> registeredItems() const;

    /** Waits until at least `count` registrations have arrived; returns the last item's name or "". */
    std::string waitForItem (size_t count, int timeoutMs) const;

private:
    void run();

    sd_bus* bus = nullptr;
    std::atomic<bool> serving { false }, stopping { false };
    mutable std::mutex lock;
    std::vector<std::string> items;
    std::thread thread;

    static int registerItem (sd_bus_message*, void*, sd_bus_error*);
    static int registerHost (sd_bus_message*, void*, sd_bus_error*);
    static int getItems (sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
    static int getTrue (sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
    static int getVersion (sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
};
