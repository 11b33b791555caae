#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <vector>

/*  One short MIDI event that is not a note: a controller (CC), pitch bend, channel pressure or a program
    change, as a render's "midi" list or a live "midi" message gives it. A VST3 plug-in takes the first
    three as parameter changes where it maps them (its IMidiMapping), and the instance delivers them at
    their exact frame (see InProcessInstance::process); a program change goes to it as a MIDI event.

    toMessage clamps values into their ranges, so any numbers are safe here; the server refuses controller
    and program numbers and channels outside theirs before making one. place turns a render's list into
    the order and positions the render plays them at.

    Plain data; pure computation, any thread.
*/
struct MidiControl
{
    enum class Kind { controller, pitchBend, pressure, program };

    Kind kind = Kind::controller;
    int channel = 1;          // 1..16
    int number = 0;           // the controller's number, or the program's (0..127)
    int value = 0;            // controller and pressure 0..127; pitch bend -8192..8191, 0 the centre
    double seconds = 0.0;     // in a render: from its start

    /** The MIDI message, its values clamped into their ranges. */
    juce::MidiMessage toMessage() const;

    struct Placed
    {
        juce::int64 samplePosition = 0;
        juce::MidiMessage message;
    };
    /** A render's controls at their sample positions (rounded as notes are; negative times at 0), sorted by
        position, in the order given where positions are equal. Controls whose time is not finite are left
        out. */
    static std::vector<Placed> place (const std::vector<MidiControl>& controls, double sampleRate);
};
