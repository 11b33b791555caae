#pragma once
#include <juce_audio_basics/juce_audio_basics.h>

/*  The live notes on their way from the editor to the audio thread. Each note carries the time it arrived
    (the millisecond counter, in seconds) and is placed in the next block the audio thread takes where that
    time falls, as JUCE's MidiMessageCollector places it; unlike the collector, no note is ever dropped.

    The collector keeps at most 32 blocks' worth of time (683 ms at 1024 frames) and, once nothing has taken
    its notes for a second, only the last second of notes. A busy machine can hold up a non-realtime audio
    server for longer than that, and the notes that arrived early in the gap were lost: a lost note-off
    leaves its note sounding until the session goes. Here a late block takes every waiting note, in order,
    with their spacing squeezed into the block.

    Nothing takes the notes while the device is stopped or missing: past maxWaiting the oldest go, so the
    queue cannot grow for ever.

    Threads: add from any thread (the message and network threads); takeBlock on the audio thread, which
    allocates nothing as long as the destination has room; reset on whichever thread starts the device.
    lock guards everything.
*/
class LiveNoteQueue
{
public:
    LiveNoteQueue();

    /** The device's rate, and its clock starts again now. Notes still waiting (the device restarted under
        them) are kept and come at the start of the next block. */
    void reset (double newSampleRate);

    /** Queues a note stamped with Time::getMillisecondCounterHiRes() * 0.001. */
    void add (const juce::MidiMessage& message);

    /** Moves every waiting note into destination, at its place in a block of numSamples that ends now. */
    void takeBlock (juce::MidiBuffer& destination, int numSamples);

    static constexpr int maxWaiting = 4096;

private:
    juce::CriticalSection lock;
    juce::MidiBuffer waiting; // positions in samples after lastTake
    int numWaiting = 0;
    double sampleRate = 44100.0;
    double lastTake = 0; // seconds, the millisecond counter's
};
