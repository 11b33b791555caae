#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

/*  How long the audio thread spends on each device block, kept block by block for measuring live playback
    (VB_LIVE_TIMING_FILE; LiveTimingFile writes them out): the time from the start of the device's first
    callback (LiveBlockStart, which calls blockBegan) to the end of this one, which JUCE's device manager
    calls last of all in every block. The manager calls its first callback first and the others from the
    last registered back to the second, so this one is registered second, right after LiveBlockStart and
    before any player. It writes silence to its own output, which the manager adds to the block.

    The durations go into a fixed ring; a block that finds the ring full is counted as lost instead.

    Owned by LivePlayback, made only when timing is asked for; registered in its constructor and
    unregistered in its destructor.

    Threads: blockBegan and the callbacks on the device's audio thread (no allocation, no lock: a store
    into the ring and two atomics); drain on one other thread at a time (LiveTimingFile's).
*/
class LiveBlockTimes : public juce::AudioIODeviceCallback
{
public:
    /** About 44 s of 256-frame blocks at 48 kHz between two drains. */
    static constexpr uint32_t capacity = 8192;

    /** The device block starts now. Audio thread. */
    void blockBegan();

    /** Hands visit each duration recorded since the last drain, in microseconds, oldest first; returns
        how many blocks found the ring full meanwhile. */
    uint64_t drain (const std::function<void (float micros)>& visit);

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    /** Records one block's duration (the callback's own end of a block). Audio thread. */
    void record (float micros);

private:
    std::chrono::steady_clock::time_point began;   // audio thread
    bool begun = false;                            // audio thread: blockBegan came in this block
    float durations[capacity] {};
    std::atomic<uint64_t> written { 0 }, read { 0 }, lost { 0 };
};
