/*
 * Converts notes from beats to seconds and then to sample positions, giving one sorted list of
 * note-ons and note-offs.
 */
#include "NoteEvent.h"
#include <algorithm>
#include <cmath>

namespace
{
double finiteOr (double value, double fallback) { return std::isfinite (value) ? value : fallback; }
}

juce::int64 NoteEvent::toSamples (double seconds, double sampleRate)
{
    constexpr double maxPosition = 4611686018427387904.0; // 2^62: beyond every render, and exact as a double
    const auto samples = std::round (seconds * sampleRate);
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (! (samples > 0.0))
        return 0;
    return samples < maxPosition ? (juce::int64) samples : (juce::int64) maxPosition;
}

std::vector<NoteEvent> NoteEvent::fromNotes (const std::vector<RenderNote>& notes, double secondsPerBeat,
                                             double sampleRate, double& lastNoteEnd)
{
    std::vector<NoteEvent> events;
    events.reserve (notes.size() * 2);
    lastNoteEnd = 0.0;

    for (const auto& note : notes)
    {
        const auto start = finiteOr (note.startBeats, 0.0);
        const auto length = finiteOr (note.lengthBeats, 1.0);
        const auto onTime = std::max (start * secondsPerBeat, 0.0);
        // At 0.5 seconds per beat, a note at beat 2 lasting 1 beat runs from 1.0 to 1.5 s; with
        // length 0 or less it would end at 1.005 s.
        const auto offTime = std::max ((start + length) * secondsPerBeat, onTime + 0.005);
        const auto pitch = juce::jlimit (0, 127, note.pitch);

        events.push_back ({ toSamples (onTime, sampleRate), true, pitch, juce::jlimit (1, 127, note.velocity) });
        events.push_back ({ toSamples (offTime, sampleRate), false, pitch, 0 });
        lastNoteEnd = std::max (lastNoteEnd, offTime);
    }

    std::sort (events.begin(), events.end(), [] (const NoteEvent& a, const NoteEvent& b)
    {
        if (a.samplePosition != b.samplePosition)
            return a.samplePosition < b.samplePosition;
        // When a pitch repeats without a gap, the old note's off must precede the new note's on,
        // or it would end the new note at once.
        return ! a.isNoteOn && b.isNoteOn;
    });
    return events;
}
