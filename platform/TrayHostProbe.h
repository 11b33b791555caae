#pragma once

#include <cstdint>

/*  Tells which window hosts the desktop's system tray right now (on Linux, the owner of the X selection
    _NET_SYSTEM_TRAY_S<screen>), so that the tray icon can dock again when a tray appears or restarts,
    what kind of window that tray can embed, and what colour the panel has around a docked icon.
    Elsewhere the system keeps the icon itself: canWatch() says false and currentHost() answers 0.
    Message thread; the X connection it uses is its own, opened on first use and kept for the run.
*/
class TrayHostProbe
{
public:
    static bool canWatch();

    /** The tray host's window id, or 0 when no tray runs. */
    static unsigned long currentHost();

    /** True when the tray asks for icons with an alpha channel: its _NET_SYSTEM_TRAY_VISUAL is 32 bits
        deep. A tray that names no visual, or one without alpha, embeds only windows of the screen's
        default depth (Debian's default tint2 panel refuses a 32-bit icon window outright). */
    static bool hostTakesAlpha();

    /** The colour on screen just above the given (docked) window, as 0xAARRGGBB with full alpha: the
        panel's background, to paint behind an icon whose window has no alpha. Black when unknown. */
    static uint32_t colourAbove (unsigned long window);
};
