/*
 * Turns controls into MIDI messages and lays a render's list out in playing order, with times
 * converted by the same function as the notes.
 */
#include "MidiControl.h"
#include "NoteEvent.h"
#include <algorithm>
#include <cmath>

juce::MidiMessage MidiControl::toMessage() const
{
    const auto ch = juce::jlimit (1, 16, channel);
    switch (kind)
    {
        // MIDI pitch wheel values run from 0 to 16383: a value of 0 becomes 8192, and -9000 is
        // clamped to -8192 and becomes 0.
        case Kind::pitchBend: return juce::MidiMessage::pitchWheel (ch, juce::jlimit (-8192, 8191, value) + 8192);
        case Kind::pressure:  return juce::MidiMessage::channelPressureChange (ch, juce::jlimit (0, 127, value));
        case Kind::program:   return juce::MidiMessage::programChange (ch, juce::jlimit (0, 127, number));
        case Kind::controller: break;
    }
    return juce::MidiMessage::controllerEvent (ch, juce::jlimit (0, 127, number), juce::jlimit (0, 127, value));
}

std::vector<MidiControl::Placed> MidiControl::place (const std::vector<MidiControl>& controls, double sampleRate)
{
    std::vector<Placed> placed;
    placed.reserve (controls.size());
    for (const auto& control : controls)
        if (std::isfinite (control.seconds))
            placed.push_back ({ NoteEvent::toSamples (control.seconds, sampleRate), control.toMessage() });

    // An unstable sort could put a program change ahead of the bank select given before it at the
    // same position.
    std::stable_sort (placed.begin(), placed.end(),
                      [] (const Placed& a, const Placed& b) { return a.samplePosition < b.samplePosition; });
    return placed;
}
