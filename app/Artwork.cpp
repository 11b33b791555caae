/*
 * Decodes the two PNG images compiled into the program, passing each one's byte count because raw
 * data carries no length.
 */
#include "Artwork.h"
#include "VellumarkAssets.h"

juce::Image Artwork::wordmark()
{
    return juce::ImageFileFormat::loadFrom (VellumarkAssets::wordmark_png, (size_t) VellumarkAssets::wordmark_pngSize);
}

juce::Image Artwork::squareIcon()
{
    return juce::ImageFileFormat::loadFrom (VellumarkAssets::icon_png, (size_t) VellumarkAssets::icon_pngSize);
}
