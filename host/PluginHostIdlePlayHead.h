#pragma once
#include "PluginHost.h"

/*  The play head a session's instance reads whenever no offline pass runs, live playback included:
    stopped at position 0, 120 bpm, 4/4. Stateless; the instance may call it from any thread. */
class PluginHost::IdlePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override;
};
