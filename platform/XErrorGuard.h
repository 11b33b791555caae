#pragma once

/*  Keeps Xlib's default error handler, which prints the error and ends the process, out of the process.

    Every JUCE copy in a process (ours, and one inside each JUCE-built plug-in) installs its own X error
    handler when it first opens the display and puts back the one it found when it closes it. A copy that
    opens the display before anyone else finds Xlib's default there, and can put that default back later.
    Then a harmless late request on a window that has just gone (a BadWindow while an editor is hidden)
    ends the whole process with exit code 1. Installing a handler of our own first, before any display is
    opened, means whatever is put back is never the default.

    install() is called once, at the very start of main() of the bridge and of a plug-in worker, before
    any other thread exists. It opens no X connection.
*/
class XErrorGuard
{
public:
    static void install();
};
