#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

/*  The play head an in-process instance reads whenever no offline pass runs, live playback included:
    stopped at position 0, 120 bpm, 4/4. Owned by its InProcessInstance. Stateless; the plug-in may call
    it from any thread. */
class IdlePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;
};
