#pragma once
#include <juce_graphics/juce_graphics.h>

/*  The program's eight colours, shared by the status window, the tray icon and the drawn artwork
    (scripts/make-artwork.sh draws from the same values). Constants; any thread. */
namespace Palette
{
    inline const juce::Colour background    { 0xff18181b };  // window and content background
    inline const juce::Colour primaryText   { 0xffe4e4e7 };
    inline const juce::Colour secondaryText { 0xff9ca3af };
    inline const juce::Colour panel         { 0xff222327 };  // list and log background
    inline const juce::Colour accent        { 0xff7c3aed };  // selected row, tray gradient start
    inline const juce::Colour accent2       { 0xffd946ef };  // tray gradient end
    inline const juce::Colour good          { 0xff34d399 };
    inline const juce::Colour bad           { 0xfff87171 };
}
