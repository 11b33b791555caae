#pragma once
#include "RenderRequest.h"
#include <vector>

/*  One MIDI event of an offline note render: a note-on or a note-off at a sample position.

    fromNotes turns a request's notes into the render's event list. Pure computation; any thread.
*/
struct NoteEvent
{
    juce::int64 samplePosition = 0;   // from the start of the render
    bool isNoteOn = false;
    int pitch = 0;                    // 0..127
    int velocity = 1;                 // 1..127; note-ons only

    /** Two events per note, sorted by position with every note-off before every note-on at the same
        position. A note starts at its start (never before sample 0) and sounds for at least 5 ms; pitch
        and velocity are clamped; positions are rounded half away from zero and capped far beyond any
        render, so no conversion overflows whatever the numbers. lastNoteEnd receives the latest note-off
        time in seconds (0 without notes; possibly infinite for absurd inputs). */
    static std::vector<NoteEvent> fromNotes (const std::vector<RenderNote>& notes, double secondsPerBeat,
                                             double sampleRate, double& lastNoteEnd);

    /** seconds x sampleRate rounded half away from zero, within 0..2^62 (0 for NaN). */
    static juce::int64 toSamples (double seconds, double sampleRate);
};
