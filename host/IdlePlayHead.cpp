/*
 * Answers position queries with the same constant values, built anew per call, and sets no playing
 * flag.
 */
#include "IdlePlayHead.h"

juce::Optional<juce::AudioPlayHead::PositionInfo> IdlePlayHead::getPosition() const
{
    PositionInfo info;
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setTimeInSamples (0);
    info.setTimeInSeconds (0.0);
    info.setPpqPosition (0.0);
    info.setBpm (120.0);
    return info;
}
