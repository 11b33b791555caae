/*
 * Derives seconds and quarter notes from the sample position, so the three agree.
 */
#include "OfflinePlayHead.h"

juce::Optional<juce::AudioPlayHead::PositionInfo> OfflinePlayHead::getPosition() const
{
    const auto seconds = (double) samplePosition / sampleRate;

    PositionInfo info;
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setTimeInSamples (samplePosition);
    info.setTimeInSeconds (seconds);
    // Sample 24000 at 48000 Hz is 0.5 s, which at 120 bpm is quarter note 1.0.
    info.setPpqPosition (seconds * bpm / 60.0);
    info.setBpm (bpm);
    info.setIsPlaying (true);
    return info;
}
