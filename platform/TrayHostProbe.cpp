/*
 * Asks the X server about the tray through one connection that the queries share. Only that
 * connection and its atoms are kept: currentHost() looks up the owner afresh, and hostTakesAlpha()
 * starts from it and follows the tray's visual to its depth. colourAbove() reads a single pixel of
 * the root window instead. Without a display each query gives a fixed answer.
 */
#include "TrayHostProbe.h"

#if defined(__linux__)
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
 #include <algorithm>
 #include <string>

namespace
{
struct TrayConnection
{
    TrayConnection()
    {
        display = XOpenDisplay (nullptr);
        if (display != nullptr)
        {
            // False creates the atom if need be, so it is valid even before a tray has claimed it;
            // screen 0 gives _NET_SYSTEM_TRAY_S0.
            selection = XInternAtom (display, ("_NET_SYSTEM_TRAY_S" + std::to_string (DefaultScreen (display))).c_str(), False);
            visualProperty = XInternAtom (display, "_NET_SYSTEM_TRAY_VISUAL", False);
        }
    }

    ~TrayConnection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    Display* display = nullptr;
    Atom selection = None;
    Atom visualProperty = None;
};

TrayConnection& connection()
{
    // A failed open is kept as well: display then stays null for the rest of the run.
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

bool TrayHostProbe::hostTakesAlpha()
{
    auto& c = connection();
    const auto host = currentHost();
    if (host == 0)
        return false;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // A tray without the property still yields Success, only with no data, hence the second test.
    if (XGetWindowProperty (c.display, host, c.visualProperty, 0, 1, False, AnyPropertyType,
                            &type, &format, &count, &remaining, &data) != Success || data == nullptr)
        return false;

    // Xlib hands over 32-bit properties as an array of unsigned long, 8 bytes each on 64-bit
    // Linux, so the read must use that type.
    const auto visualId = count == 1 && format == 32 ? (VisualID) *reinterpret_cast<unsigned long*> (data) : 0;
    XFree (data);
    if (visualId == 0)
        return false;

    XVisualInfo wanted {};
    wanted.visualid = visualId;
    int found = 0;
    auto* info = XGetVisualInfo (c.display, VisualIDMask, &wanted, &found);
    const bool alpha = info != nullptr && found > 0 && info->depth == 32;
    if (info != nullptr)
        XFree (info);
    return alpha;
}

uint32_t TrayHostProbe::colourAbove (unsigned long window)
{
    auto& c = connection();
    if (c.display == nullptr || window == 0)
        return 0xff000000;

    XWindowAttributes attributes {};
    int x = 0, y = 0;
    Window child = None;
    const auto root = DefaultRootWindow (c.display);
    if (XGetWindowAttributes (c.display, (Window) window, &attributes) == 0
        || ! XTranslateCoordinates (c.display, (Window) window, root, 0, 0, &x, &y, &child))
        return 0xff000000;

    // Inside the screen, or the X server refuses the request.
    const int sampleX = std::clamp (x + attributes.width / 2, 0, DisplayWidth (c.display, DefaultScreen (c.display)) - 1);
    // The row just above the window; for one at the top edge (y 0, height 24) row 24, just below
    // it.
    const int sampleY = std::clamp (y > 0 ? y - 1 : y + attributes.height, 0, DisplayHeight (c.display, DefaultScreen (c.display)) - 1);
    auto* image = XGetImage (c.display, root, sampleX, sampleY, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0xff000000;

    const auto pixel = XGetPixel (image, 0, 0);
    auto channel = [pixel] (unsigned long mask) -> uint32_t
    {
        // An empty mask has no set bit, so the loop below would never end.
        if (mask == 0)
            return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        const auto maximum = mask >> shift;
        // Scales to 0..255 whatever the channel's width: mask 0xf800 gives shift 11 and maximum
        // 31, so a raw 16 becomes 131.
        return (uint32_t) (((pixel & mask) >> shift) * 255 / maximum);
    };
    const auto colour = 0xff000000u | (channel (image->red_mask) << 16) | (channel (image->green_mask) << 8)
                        | channel (image->blue_mask);
    XDestroyImage (image);
    return colour;
}

#else

bool TrayHostProbe::canWatch()              { return false; }
unsigned long TrayHostProbe::currentHost() { return 0; }
bool TrayHostProbe::hostTakesAlpha()        { return false; }
uint32_t TrayHostProbe::colourAbove (unsigned long) { return 0xff000000; }

#endif
