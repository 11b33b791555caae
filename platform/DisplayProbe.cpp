#include "DisplayProbe.h"

#if defined(__linux__)
 #include <X11/Xlib.h>
#endif

bool DisplayProbe::isDisplayAvailable()
{
   #if defined(__linux__)
    // The answer is taken once: the program does not follow a display that comes or goes later.
    static const bool available = []
    {
        if (auto* display = XOpenDisplay (nullptr))
        {
            XCloseDisplay (display);
            return true;
        }
        return false;
    }();
    return available;
   #else
    return true;
   #endif
}
