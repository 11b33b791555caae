/*
 * Opens a device block: marks its start for timing, silences its own output, then starts every
 * player with one shared deadline.
 */
#include "LiveBlockStart.h"
#include "LiveBlockTimes.h"
#include "LivePlayer.h"
#include <chrono>

LiveBlockStart::LiveBlockStart (ForEachPlayer f) : forEachPlayer (std::move (f)) {}

void LiveBlockStart::timeBlocksWith (LiveBlockTimes* t)
{
    times = t;
}

void LiveBlockStart::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A missing device or a zero rate keeps the previous rate, so the deadline never divides by
    // zero.
    if (device != nullptr && device->getCurrentSampleRate() > 0.0)
        sampleRate = device->getCurrentSampleRate();
}

void LiveBlockStart::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    if (times != nullptr)
        times->blockBegan();

    for (int c = 0; c < numOutputChannels; ++c)
        if (outputChannelData[c] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[c], numSamples);

    // Half the block's length in microseconds: 480 frames at 48000 Hz give 5000.
    const auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::microseconds ((long) (numSamples * 500000.0 / sampleRate));
    forEachPlayer ([numSamples, deadline] (LivePlayer& player) { player.startBlock (numSamples, deadline); });
}
