#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <functional>

class LivePlayer;
class LiveBlockTimes;

/*  The first callback on the audio device in every device block: starts the block in every live player
    at once (LivePlayer::startBlock), before the players' own callbacks, which the device calls after it in
    the same block, take the output back. Instances in worker processes so work on their blocks in
    parallel, on as many cores as there are, and the audio thread waits for all of them together, at most
    until half a block after the block began.

    Owned by LivePlayback and registered with the device before any player, so that it comes first;
    unregistered before it goes. Writes silence to its own output (the players' outputs are added to it).
    When live playback is timed (LiveBlockTimes), each block's timing starts here.

    Threads: the callbacks on the device's audio thread; forEachPlayer is called there and must only take
    locks that are held briefly. timeBlocksWith on the message thread, before this is registered.
*/
class LiveBlockStart : public juce::AudioIODeviceCallback
{
public:
    /** Calls the given function with each player that is on the device. */
    using ForEachPlayer = std::function<void (const std::function<void (LivePlayer&)>&)>;

    explicit LiveBlockStart (ForEachPlayer forEachPlayer);

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}

    /** Starts each block's timing in times from now on (null: none). */
    void timeBlocksWith (LiveBlockTimes* times);

private:
    const ForEachPlayer forEachPlayer;
    LiveBlockTimes* times = nullptr;
    double sampleRate = 48000.0;

    JUCE_DECLARE_NON_COPYABLE (LiveBlockStart)
};
