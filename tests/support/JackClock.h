#pragma once
#include "JackServer.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

/*  The JACK server's own timeline, read against the system clock. Under load the dummy driver skips the
    periods it is late for, so a second of system-clock time can hold far fewer frames than a second: a
    recording made off the server has only the frames the server ran, and a note held for one second of
    system-clock time can be heard for a fraction of that. This client of the server (one input, so that
    JUCE calls it; nothing is played) notes the system-clock time of every period it is given;
    framesAt says how many frames the server had run when a system-clock moment came, so a stretch between
    two moments can be measured in the recording's frames.

    Its input can listen to another client's output port instead (listenTo): each period then also notes
    the first sample the port gave it, and the server calls this client after that one in every period,
    as it calls a port's readers after its writer. inputAt reads that back, so what the port played is
    placed on the system clock to the period, with no recording's start to line up.

    Start it after the program has opened its device: both are JUCE clients, and the one that comes second
    is renamed by the server.

    Test thread: start, listenTo, periodFrames, framesAt, inputAt, seconds; the period callback runs on
    the client's thread and only appends to storage reserved by start.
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
        // The device registers its ports when it is made, one for each of the other client's: the first
        // that is new then is the input opened here.
        const auto portsBefore = juce::StringArray::fromLines (JackServer::listPorts());
        device.reset (type->createDevice ({}, inputs[0]));
        for (const auto& port : juce::StringArray::fromLines (JackServer::listPorts()))
            if (ownInput.isEmpty() && port.isNotEmpty() && ! portsBefore.contains (port))
                ownInput = port;
        juce::BigInteger oneInput;
        oneInput.setBit (0);
        if (device == nullptr || device->open (oneInput, {}, 48000.0, 1024).isNotEmpty())
            return false;
        rate = device->getCurrentSampleRate();
        device->start (this);
        return true;
    }

    /** After start: the input takes the given output port (such as "JUCEJack:out_1", the program's first
        output) in place of what it was connected to. */
    bool listenTo (const juce::String& sourcePort)
    {
        if (ownInput.isEmpty())
            return false;
        for (const auto& port : JackServer::connectionsOf (ownInput))
            JackServer::setConnected (port, ownInput, false);
        return JackServer::setConnected (sourcePort, ownInput, true)
            && JackServer::connectionsOf (ownInput) == juce::StringArray { sourcePort };
    }

    /** The server's period in frames, as it gives them to this client (0 before start). */
    int periodFrames() const { return device != nullptr ? device->getCurrentBufferSizeSamples() : 0; }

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

    /** The first sample the input was given in the period holding frame (see listenTo); NaN outside the
        periods noted so far. */
    float inputAt (juce::int64 frame) const
    {
        const auto n = count.load (std::memory_order_acquire);
        const auto after = std::upper_bound (periods.begin(), periods.begin() + (long) n, frame,
                                             [] (juce::int64 f, const Period& p) { return f < p.startFrame; });
        if (after == periods.begin() || frame >= (after - 1)->startFrame + (after - 1)->length)
            return std::numeric_limits<float>::quiet_NaN();
        return (after - 1)->firstInput;
    }

    /** Server time between two system-clock moments, in seconds of frames. */
    double seconds (double fromWallTime, double toWallTime) const
    {
        return rate > 0 ? (double) (framesAt (toWallTime) - framesAt (fromWallTime)) / rate : 0.0;
    }

private:
    struct Period { double wallTime; juce::int64 startFrame; int length; float firstInput; };

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);

        const auto n = count.load (std::memory_order_relaxed);
        if (n >= periods.size())
            return;
        const auto first = numInputs > 0 && inputs[0] != nullptr && numSamples > 0 ? inputs[0][0] : 0.0f;
        periods[n] = { now(), frames, numSamples, first };
        frames += numSamples;
        count.store (n + 1, std::memory_order_release);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
    juce::String ownInput;
    std::vector<Period> periods;
    std::atomic<size_t> count { 0 };
    juce::int64 frames = 0;
    double rate = 0;
};
