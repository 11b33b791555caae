#pragma once

/*  Tells whether a desktop display can be reached before any window is made.

    JUCE 7 on Linux crashes when a window is centred without an X server, so the application asks this
    first and runs headless (socket only, no status window or tray icon) when it says no. On other
    systems there is always a desktop. Message thread; the answer is taken once per process.
*/
class DisplayProbe
{
public:
    static bool isDisplayAvailable();
};
