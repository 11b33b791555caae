#pragma once
#include <juce_graphics/juce_graphics.h>

/*  The program's own artwork, embedded as PNG bytes (drawn by scripts/make-artwork.sh from the palette).
    Each call decodes afresh; callers keep what they need. An image that cannot be decoded comes back
    invalid and the caller falls back to drawing. Stateless; message thread (JUCE's image decoding). */
class Artwork
{
public:
    /** The wide wordmark, 1611 by 333 pixels with alpha. */
    static juce::Image wordmark();

    /** The square mark, 512 by 512 pixels with alpha. */
    static juce::Image squareIcon();
};
