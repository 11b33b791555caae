#include "DisplayProbe.h"

#if defined(__linux__)
 #include <X11/Xlib.h>
#endif

bool DisplayProbe::isDisplayAvailable()
{
   #if defined(__linux__)
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
        return true;
    }
    return false;
   #else
    return true;
   #endif
}
