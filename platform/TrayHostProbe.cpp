#include "TrayHostProbe.h"

#if defined(__linux__)
 #include <X11/Xlib.h>
 #include <string>

namespace
{
struct TrayConnection
{
    TrayConnection()
    {
        display = XOpenDisplay (nullptr);
        if (display != nullptr)
            selection = XInternAtom (display, ("_NET_SYSTEM_TRAY_S" + std::to_string (DefaultScreen (display))).c_str(), False);
    }

    ~TrayConnection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    Display* display = nullptr;
    Atom selection = None;
};

TrayConnection& connection()
{
    static TrayConnection instance;
    return instance;
}
}

bool TrayHostProbe::canWatch()
{
    return connection().display != nullptr;
}

unsigned long TrayHostProbe::currentHost()
{
    auto& c = connection();
    if (c.display == nullptr)
        return 0;
    return (unsigned long) XGetSelectionOwner (c.display, c.selection);
}

#else

bool TrayHostProbe::canWatch()              { return false; }
unsigned long TrayHostProbe::currentHost() { return 0; }

#endif
