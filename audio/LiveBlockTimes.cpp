/*
 * Measures device blocks from blockBegan to this callback and hands the durations through a ring
 * to a draining thread. The audio thread alone advances written and drain alone advances read, so
 * neither needs a lock.
 */
#include "LiveBlockTimes.h"

void LiveBlockTimes::blockBegan()
{
    began = std::chrono::steady_clock::now();
    begun = true;
}

void LiveBlockTimes::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    for (int c = 0; c < numOutputChannels; ++c)
        if (outputChannelData[c] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[c], numSamples);

    // Without a fresh start there is nothing to measure, and an old one must not count twice.
    if (! begun)
        return;
    begun = false;
    record (std::chrono::duration<float, std::micro> (std::chrono::steady_clock::now() - began).count());
}

void LiveBlockTimes::record (float micros)
{
    const auto at = written.load (std::memory_order_relaxed);
    if (at - read.load (std::memory_order_acquire) >= capacity)
    {
        lost.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    durations[at % capacity] = micros;
    // Stored after the duration, so a drain that sees the new count also sees the value.
    written.store (at + 1, std::memory_order_release);
}

uint64_t LiveBlockTimes::drain (const std::function<void (float)>& visit)
{
    const auto end = written.load (std::memory_order_acquire);
    auto at = read.load (std::memory_order_relaxed);
    for (; at != end; ++at)
        visit (durations[at % capacity]);
    // Slots are freed only after all visits.
    read.store (at, std::memory_order_release);
    return lost.exchange (0, std::memory_order_relaxed);
}
