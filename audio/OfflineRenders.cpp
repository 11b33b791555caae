// Offline note renders through an instrument session, offline effect renders of an uploaded clip, and
// what both share around the offline pass.
#include "OfflineRenders.h"
#include "NoteEvent.h"
#include "OfflinePass.h"
#include "WavCodec.h"
#include <cmath>

namespace
{
constexpr double maxClipSeconds = 1800.0;   // clips are cut to their first 30 minutes
}

OfflineRenders::OfflineRenders (LivePlayback& p, FindTarget f) : playback (p), findTarget (std::move (f)) {}

void OfflineRenders::stopOfflinePasses()
{
    renderStop.request();
}

bool OfflineRenders::waitUntilIdle (int timeoutMs)
{
    return renderStop.waitUntilIdle (timeoutMs);
}

juce::MemoryBlock OfflineRenders::offlineRender (const juce::String& sessionId, juce::String& error,
                                                 const std::function<juce::MemoryBlock (RenderTarget&, juce::String&)>& body)
{
    const RenderStop::Running running (renderStop);

    auto target = findTarget (sessionId);
    if (target == nullptr)
    {
        error = "No such session";
        return {};
    }

    juce::MemoryBlock wav;
    try
    {
        wav = body (*target, error);
    }
    catch (const std::bad_alloc&)
    {
        error = "Not enough memory for this render";
    }

    if (error.isNotEmpty())
        wav.reset();

    target.reset();   // the session goes back to the message thread
    return wav;
}

juce::MemoryBlock OfflineRenders::render (const juce::String& sessionId, const RenderRequest& request, juce::String& error)
{
    return offlineRender (sessionId, error, [this, &request] (RenderTarget& target, juce::String& failure) -> juce::MemoryBlock
    {
        const auto sampleRate = std::isfinite (request.sampleRate) && request.sampleRate > 1000.0 ? request.sampleRate : 44100.0;
        if (sampleRate > maxRenderSampleRate)
        {
            failure = "Sample rate above 384 kHz";
            return {};
        }

        OfflinePass pass (target, playback, renderStop);
        if ((failure = pass.settle (4000)).isNotEmpty())
            return {};

        pass.suspendLivePlayer();

        const auto bpm = std::isfinite (request.bpm) ? juce::jlimit (20.0, 999.0, request.bpm) : 120.0;
        double lastNoteEnd = 0.0;
        const auto events = NoteEvent::fromNotes (request.notes, 60.0 / bpm, sampleRate, lastNoteEnd);

        // Sample counts stay doubles until they are known to be within 30 minutes.
        const auto windowSeconds = request.durationSec > 0.0 ? request.durationSec : lastNoteEnd;
        const auto windowSamples = std::round (windowSeconds * sampleRate);
        const auto total = windowSamples + std::round (OfflinePass::tailSeconds (request.tailSec) * sampleRate);
        if (! (total > 0.0))
        {
            failure = "Empty render window";
            return {};
        }
        if (total > std::floor (sampleRate * 1800.0))
        {
            failure = "Render longer than 30 minutes";
            return {};
        }

        if (! pass.prepare (sampleRate, bpm))
        {
            failure = pass.endedError();
            return {};
        }
        AutomationPlayer automation (request.automation, sampleRate);
        if ((failure = pass.setAutomation (automation)).isNotEmpty())
            return {};

        const auto frames = (juce::int64) total;
        const auto area = OfflinePass::makeArea (target.instance, frames);

        // Controls go in before the notes at the same frame, so a note starts with the controllers set.
        const auto controls = MidiControl::place (request.midi, sampleRate);
        size_t next = 0, nextControl = 0;
        const auto feed = [&events, &next, &controls, &nextControl] (juce::int64 blockStart, juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
        {
            for (; nextControl < controls.size() && controls[nextControl].samplePosition < blockStart + OfflinePass::blockSize; ++nextControl)
                midi.addEvent (controls[nextControl].message, (int) juce::jmax ((juce::int64) 0, controls[nextControl].samplePosition - blockStart));
            for (; next < events.size() && events[next].samplePosition < blockStart + OfflinePass::blockSize; ++next)
            {
                const auto& event = events[next];
                const auto offset = (int) juce::jmax ((juce::int64) 0, event.samplePosition - blockStart);
                midi.addEvent (event.isNoteOn ? juce::MidiMessage::noteOn (1, event.pitch, (juce::uint8) event.velocity)
                                              : juce::MidiMessage::noteOff (1, event.pitch),
                               offset);
            }
            return next < events.size() || nextControl < controls.size();
        };

        juce::int64 position = 0;
        const bool finished = pass.run (*area, frames, (juce::int64) windowSamples, feed, position);
        pass.restore();
        if (! finished)
        {
            failure = pass.endedError();
            return {};
        }

        juce::MemoryBlock wav;
        failure = OfflinePass::encode (*area, 0, juce::jmin (position, frames), sampleRate, wav);
        return wav;
    });
}

juce::MemoryBlock OfflineRenders::renderFx (const juce::String& sessionId, const void* data, size_t size, double tailSec,
                                            const std::vector<AutomationLane>& lanes, juce::String& error,
                                            const std::function<void()>& decoded)
{
    return offlineRender (sessionId, error, [this, data, size, tailSec, &lanes, &decoded] (RenderTarget& target, juce::String& failure) -> juce::MemoryBlock
    {
        // Decoded before any lock, so a bad upload never holds up the session or its live playback. The
        // clip's first two channels go straight into the render's area, where the plug-in processes them
        // (room behind them for the tail and a latency), further ones beside it; a mono clip is heard on
        // both channels.
        std::unique_ptr<RenderArea> area;
        juce::AudioBuffer<float> moreInput;   // the clip's channels past the area's two
        std::vector<float*> clipChannels;
        double sampleRate = 0.0;
        int clipFrames = 0;
        const auto tailSeconds = OfflinePass::tailSeconds (tailSec);
        juce::String refusal;
        const auto destination = [&] (int numChannels, int frames, double rate) -> float* const*
        {
            sampleRate = rate;
            if (rate > maxRenderSampleRate)
                return refusal = "Sample rate above 384 kHz", nullptr;
            if (numChannels < 1 || frames < 16)
                return refusal = "Clip too short", nullptr;
            const auto latencyRoom = (juce::int64) rate;
            area = OfflinePass::makeArea (target.instance, frames + (juce::int64) (tailSeconds * rate) + latencyRoom);
            if (numChannels > RenderArea::numChannels)
                moreInput.setSize (numChannels - RenderArea::numChannels, frames);
            for (int c = 0; c < numChannels; ++c)
                clipChannels.push_back (c < RenderArea::numChannels ? area->channel (c) : moreInput.getWritePointer (c - RenderArea::numChannels));
            return clipChannels.data();
        };
        WavCodec::DecodeResult result;
        try
        {
            result = WavCodec::decode (data, size, maxClipSeconds, destination, clipFrames);
        }
        catch (const std::bad_alloc&)
        {
            result = WavCodec::DecodeResult::outOfMemory;
        }
        if (decoded)
            decoded();   // the bytes are not read again

        switch (result)
        {
            case WavCodec::DecodeResult::ok:            break;
            case WavCodec::DecodeResult::notDecodable:  failure = "Could not decode the audio"; return {};
            case WavCodec::DecodeResult::outOfMemory:   failure = "Not enough memory for this render"; return {};
            case WavCodec::DecodeResult::refused:       failure = refusal; return {};
        }
        if (clipChannels.size() == 1)
            juce::FloatVectorOperations::copy (area->channel (1), area->channel (0), clipFrames);
        const auto lastChannel = (int) clipChannels.size() - 1;

        OfflinePass pass (target, playback, renderStop);
        if ((failure = pass.settle (target.settleMs)).isNotEmpty())
            return {};

        pass.suspendLivePlayer();
        if (! pass.prepare (sampleRate, 120.0))
        {
            failure = pass.endedError();
            return {};
        }

        // Read right after preparing: plug-ins may change their latency there.
        const juce::int64 latency = pass.getLatencySamples();

        // Lanes are timed from the clip's start, as the input: the plug-in processes clip sample n at pass
        // position n (its output for it is kept latency frames later).
        AutomationPlayer automation (lanes, sampleRate);
        if ((failure = pass.setAutomation (automation)).isNotEmpty())
            return {};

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

        // A latency beyond the room left for it: the clip moves to a longer area.
        if (area->getNumFrames() < total)
        {
            auto longer = OfflinePass::makeArea (target.instance, total);
            for (int c = 0; c < RenderArea::numChannels; ++c)
                juce::FloatVectorOperations::copy (longer->channel (c), area->channel (c), clipFrames);
            area = std::move (longer);
        }

        // The plug-in's channels past the area's two (side-chain inputs) get the clip's channel of the same
        // number, or its last.
        const auto feed = [&area, &moreInput, clipFrames, lastChannel] (juce::int64 position, juce::AudioBuffer<float>& block, juce::MidiBuffer&)
        {
            const auto count = (int) juce::jlimit ((juce::int64) 0, (juce::int64) OfflinePass::blockSize, clipFrames - position);
            for (int channel = RenderArea::numChannels; count > 0 && channel < block.getNumChannels(); ++channel)
            {
                const auto source = juce::jmin (channel, lastChannel);
                block.copyFrom (channel, 0, source < RenderArea::numChannels ? area->channel (source) + position
                                                                             : moreInput.getReadPointer (source - RenderArea::numChannels, (int) position),
                                count);
            }
            return false;
        };

        juce::int64 position = 0;
        const bool finished = pass.run (*area, total, latency + clipFrames, feed, position);
        pass.restore();
        moreInput = {};
        if (! finished)
        {
            failure = pass.endedError();
            return {};
        }

        const auto produced = juce::jmax ((juce::int64) 0, juce::jmin (position, total) - latency);
        if (produced < 16)
        {
            failure = "Plugin produced no audio";
            return {};
        }

        juce::MemoryBlock wav;
        failure = OfflinePass::encode (*area, latency, produced, sampleRate, wav);
        return wav;
    });
}
