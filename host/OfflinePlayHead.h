#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

/*  The play head an in-process instance reads during an offline pass: playing, 4/4, at a fixed tempo,
    positioned at the start of the block being processed.

    Owned by its InProcessInstance, set up when the instance is prepared offline. Only the instance
    writes samplePosition, between blocks; the plug-in reads it from the render thread inside
    processBlock.
*/
class OfflinePlayHead : public juce::AudioPlayHead
{
public:
    OfflinePlayHead (double tempo, double rate) : bpm (tempo), sampleRate (rate) {}

    juce::Optional<PositionInfo> getPosition() const override;

    double bpm;
    double sampleRate;
    juce::int64 samplePosition = 0;
};
