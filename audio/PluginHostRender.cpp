// Offline note renders through an instrument session, and what both offline renders share around the
// offline pass.
#include "NoteEvent.h"
#include "OfflinePass.h"
#include "host/PluginHost.h"
#include "host/PluginHostSession.h"
#include <cmath>

// Every render runs as a body inside one shared frame, which counts it as running, looks up the
// session and hands it back at the end. The body reports failure by writing text through the error
// reference, and running out of memory becomes such a text too. A note render works out its length
// in samples first, then prepares the instance, feeds it note events block by block and encodes
// what came out. Its pass is local to the body, so it is destroyed, even by an exception, before
// the session is let go.
juce::MemoryBlock PluginHost::offlineRender (const juce::String& sessionId, juce::String& error,
                                             const std::function<juce::MemoryBlock (Session&, juce::String&)>& body)
{
    const RenderStop::Running running (renderStop);

    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr)
    {
        error = "No such session";
        return {};
    }

    juce::MemoryBlock wav;
    try
    {
        wav = body (*session, error);
    }
    catch (const std::bad_alloc&)
    {
        error = "Not enough memory for this render";
    }

    // An error text and audio never go back together: whatever the body had written to wav by then
    // is dropped.
    if (error.isNotEmpty())
        wav.reset();

    letGo (std::move (session));
    return wav;
}

juce::MemoryBlock PluginHost::render (const juce::String& sessionId, const RenderRequest& request, juce::String& error)
{
    return offlineRender (sessionId, error, [this, &request] (Session& session, juce::String& failure) -> juce::MemoryBlock
    {
        const auto sampleRate = std::isfinite (request.sampleRate) && request.sampleRate > 1000.0 ? request.sampleRate : 44100.0;
        if (sampleRate > maxRenderSampleRate)
        {
            failure = "Sample rate above 384 kHz";
            return {};
        }

        OfflinePass pass (session, renderStop);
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
        // Written as a negation so that a NaN total is refused here as well.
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
            failure = OfflinePass::stoppedError;
            return {};
        }

        const auto frames = (juce::int64) total;
        auto output = OfflinePass::makeOutput (frames);

        size_t next = 0;
        const auto feed = [&events, &next] (juce::int64 blockStart, juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
        {
            // Relies on events being in order of samplePosition, since next only moves forward and
            // stops at the first event beyond the block. An event at 1300 goes into the block
            // starting at 1024, at offset 276.
            for (; next < events.size() && events[next].samplePosition < blockStart + OfflinePass::blockSize; ++next)
            {
                const auto& event = events[next];
                const auto offset = (int) juce::jmax ((juce::int64) 0, event.samplePosition - blockStart);
                midi.addEvent (event.isNoteOn ? juce::MidiMessage::noteOn (1, event.pitch, (juce::uint8) event.velocity)
                                              : juce::MidiMessage::noteOff (1, event.pitch),
                               offset);
            }
            return next < events.size();
        };

        juce::int64 position = 0;
        const bool finished = pass.run (frames, (juce::int64) windowSamples, 0, output, feed, position);
        // Done before encoding, so live playback need not wait for it.
        pass.restore();
        if (! finished)
        {
            failure = OfflinePass::stoppedError;
            return {};
        }

        juce::MemoryBlock wav;
        // position is a multiple of 512 and can pass the end: 132300 frames finish at 132608,
        // hence the cap. After a silence stop it is the smaller one and shortens the file.
        failure = OfflinePass::encode (output, juce::jmin (position, frames), sampleRate, wav);
        return wav;
    });
}
