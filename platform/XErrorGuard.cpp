#include "XErrorGuard.h"

#if defined(__linux__)
 #include <X11/Xlib.h>

namespace
{
    // A protocol error from a request on a window that is already gone is nothing to end a process for;
    // JUCE's own handler ignores them the same way.
    int ignoreProtocolError (Display*, XErrorEvent*) { return 0; }
}
#endif

void XErrorGuard::install()
{
   #if defined(__linux__)
    XSetErrorHandler (ignoreProtocolError);
   #endif
}
