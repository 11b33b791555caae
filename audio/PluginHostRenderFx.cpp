// Offline effect renders: an uploaded WAV clip through an effect session, compensated for its latency.
#include "OfflinePass.h"
#include "WavCodec.h"
#include "host/PluginHost.h"
#include "host/PluginHostSession.h"

namespace
{
constexpr double maxClipSeconds = 1800.0;   // clips are cut to their first 30 minutes
}

juce::MemoryBlock PluginHost::renderFx (const juce::String& sessionId, const void* data, size_t size, double tailSec,
                                        juce::String& error, const std::function<void()>& decoded)
{
    return offlineRender (sessionId, error, [this, data, size, tailSec, &decoded] (Session& session, juce::String& failure) -> juce::MemoryBlock
    {
        // Decoded before any lock, so a bad upload never holds up the session or its live playback.
        // A stereo clip is decoded with room behind it for the tail: the output is then written over the
        // clip as it is read (each block is read before any output lands on it), sparing a second buffer
        // of the clip's size, which on a large clip costs more to allocate and first touch than to fill.
        juce::AudioBuffer<float> input;
        double sampleRate = 0.0;
        int decodedFrames = 0;
        const auto tailSeconds = OfflinePass::tailSeconds (tailSec);
        const auto result = WavCodec::decode (data, size, maxClipSeconds, tailSeconds, input, sampleRate, decodedFrames);
        if (decoded)
            decoded();   // the bytes are not read again

        switch (result)
        {
            case WavCodec::DecodeResult::ok:            break;
            case WavCodec::DecodeResult::notDecodable:  failure = "Could not decode the audio"; return {};
            case WavCodec::DecodeResult::outOfMemory:   failure = "Not enough memory for this render"; return {};
        }

        if (sampleRate > maxRenderSampleRate)
        {
            failure = "Sample rate above 384 kHz";
            return {};
        }

        const juce::int64 clipFrames = input.getNumChannels() > 0 ? decodedFrames : 0;
        if (clipFrames < 16)
        {
            failure = "Clip too short";
            return {};
        }

        OfflinePass pass (session, renderStop);
        if ((failure = pass.settle (settleTimeMs (session.fragile))).isNotEmpty())
            return {};

        pass.suspendLivePlayer();
        if (! pass.prepare (sampleRate, 120.0))
        {
            failure = OfflinePass::stoppedError;
            return {};
        }

        // Read after prepareToPlay: plug-ins may change their latency there.
        const juce::int64 latency = pass.getLatencySamples();

        // Every latency frame is processed and dropped before the first one kept: a plug-in claiming up
        // to 2^31 - 1 samples would keep the render worker busy for millions of blocks. Latencies are held
        // to the clip's own 30-minute bound.
        if ((double) latency > maxClipSeconds * sampleRate)
        {
            failure = "Plugin latency above 30 minutes";
            return {};
        }

        const auto tailFrames = (juce::int64) (tailSeconds * sampleRate);
        const auto total = latency + clipFrames + tailFrames;

        // Only what follows the latency is kept, so the output never holds the frames that are dropped.
        const bool inPlace = input.getNumChannels() == 2 && input.getNumSamples() >= clipFrames + tailFrames;
        juce::AudioBuffer<float> separateOutput;
        if (! inPlace)
            separateOutput = OfflinePass::makeOutput (clipFrames + tailFrames);
        auto& output = inPlace ? input : separateOutput;

        const auto lastChannel = input.getNumChannels() - 1;
        const auto feed = [&input, clipFrames, lastChannel] (juce::int64 position, juce::AudioBuffer<float>& block, juce::MidiBuffer&)
        {
            const auto count = (int) juce::jlimit ((juce::int64) 0, (juce::int64) OfflinePass::blockSize, clipFrames - position);
            for (int channel = 0; count > 0 && channel < block.getNumChannels(); ++channel)
                block.copyFrom (channel, 0, input, juce::jmin (channel, lastChannel), (int) position, count);
            return false;
        };

        juce::int64 position = 0;
        const bool finished = pass.run (total, latency + clipFrames, latency, output, feed, position);
        pass.restore();
        if (! inPlace)
            input = {};   // not needed for the encoding
        if (! finished)
        {
            failure = OfflinePass::stoppedError;
            return {};
        }

        const auto produced = juce::jmax ((juce::int64) 0, juce::jmin (position, total) - latency);
        if (produced < 16)
        {
            failure = "Plugin produced no audio";
            return {};
        }

        juce::MemoryBlock wav;
        failure = OfflinePass::encode (output, produced, sampleRate, wav);
        return wav;
    });
}
