#include "LiveNoteQueue.h"

namespace
{
double nowSeconds() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }
}

LiveNoteQueue::LiveNoteQueue()
{
    waiting.ensureSize (4096);
    lastTake = nowSeconds();
}

void LiveNoteQueue::reset (double newSampleRate)
{
    const juce::ScopedLock guard (lock);
    sampleRate = newSampleRate;
    lastTake = nowSeconds();

    if (! waiting.isEmpty())
    {
        juce::MidiBuffer rebased;
        for (const auto event : waiting)
            rebased.addEvent (event.data, event.numBytes, 0);
        waiting.swapWith (rebased);
    }
}

void LiveNoteQueue::add (const juce::MidiMessage& message)
{
    const juce::ScopedLock guard (lock);
    const auto position = (message.getTimeStamp() - lastTake) * sampleRate;
    waiting.addEvent (message, (int) juce::jlimit (-1.0e9, 1.0e9, position));

    if (++numWaiting > maxWaiting)
    {
        waiting.clear (waiting.getFirstEventTime(), 1);
        numWaiting = waiting.getNumEvents();
    }
}

void LiveNoteQueue::takeBlock (juce::MidiBuffer& destination, int numSamples)
{
    const auto now = nowSeconds();
    const juce::ScopedLock guard (lock);
    const auto elapsed = juce::jmax (1, juce::roundToInt ((now - lastTake) * sampleRate));
    lastTake = now;

    if (waiting.isEmpty())
        return;

    // On time, each note goes where its time falls in the block that ends now. A block that comes later
    // than its length after the one before stands for all of that time: the notes are squeezed into it.
    const bool late = elapsed > numSamples;
    for (const auto event : waiting)
    {
        const auto position = late ? (int) ((juce::int64) event.samplePosition * numSamples / elapsed)
                                   : event.samplePosition + numSamples - elapsed;
        destination.addEvent (event.data, event.numBytes, juce::jlimit (0, numSamples - 1, position));
    }
    waiting.clear();
    numWaiting = 0;
}
