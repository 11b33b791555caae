#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

/*  The JACK server's own timeline, read against the system clock. Under load the dummy driver skips the
    periods it is late for, so a second of system-clock time can hold far fewer frames than a second: a
    recording made off the server has only the frames the server ran, and a note held for one second of
    system-clock time can be heard for a fraction of that. This client of the server (one input, so that
    JUCE calls it; nothing is played) notes the system-clock time of every period it is given;
    framesAt says how many frames the server had run when a system-clock moment came, so a stretch between
    two moments can be measured in the recording's frames.

    Start it after the program has opened its device: both are JUCE clients, and the one that comes second
    is renamed by the server.

    Test thread: start, framesAt, seconds; the period callback runs on the client's thread and only
    appends to storage reserved by start.
*/
class JackClock : private juce::AudioIODeviceCallback
{
public:
    ~JackClock()
    {
        if (device != nullptr)
            device->stop();
    }

    /** Opens a client of the server named in JACK_DEFAULT_SERVER and starts noting its periods. */
    bool start()
    {
        periods.resize (1 << 16);
        type.reset (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        if (type == nullptr)
            return false;
        type->scanForDevices();
        const auto inputs = type->getDeviceNames (true);
        if (inputs.isEmpty())
            return false;
        device.reset (type->createDevice ({}, inputs[0]));
        juce::BigInteger oneInput;
        oneInput.setBit (0);
        if (device == nullptr || device->open (oneInput, {}, 48000.0, 1024).isNotEmpty())
            return false;
        rate = device->getCurrentSampleRate();
        device->start (this);
        return true;
    }

    /** The system clock in seconds since 1970: the time framesAt takes, and JackCapture's recordings
        give for their first sample. Any thread. */
    static double now() { return std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count(); }

    /** Frames the server had run (since start) when the system clock showed wallTime: the start of the
        first period that came at or after it. */
    juce::int64 framesAt (double wallTime) const
    {
        const auto n = count.load (std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i)
            if (periods[i].wallTime >= wallTime)
                return periods[i].startFrame;
        return n > 0 ? periods[n - 1].startFrame + periods[n - 1].length : 0;
    }

    /** Server time between two system-clock moments, in seconds of frames. */
    double seconds (double fromWallTime, double toWallTime) const
    {
        return rate > 0 ? (double) (framesAt (toWallTime) - framesAt (fromWallTime)) / rate : 0.0;
    }

private:
    struct Period { double wallTime; juce::int64 startFrame; int length; };

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);

        const auto n = count.load (std::memory_order_relaxed);
        if (n >= periods.size())
            return;
        periods[n] = { now(), frames, numSamples };
        frames += numSamples;
        count.store (n + 1, std::memory_order_release);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
    std::vector<Period> periods;
    std::atomic<size_t> count { 0 };
    juce::int64 frames = 0;
    double rate = 0;
};
