#pragma once

/*  Tells which window hosts the desktop's system tray right now (on Linux, the owner of the X selection
    _NET_SYSTEM_TRAY_S<screen>), so that the tray icon can dock again when a tray appears or restarts.
    Elsewhere the system keeps the icon itself: canWatch() says false and currentHost() answers 0.
    Message thread; the X connection it uses is its own, opened on first use and kept for the run.
*/
class TrayHostProbe
{
public:
    static bool canWatch();

    /** The tray host's window id, or 0 when no tray runs. */
    static unsigned long currentHost();
};
