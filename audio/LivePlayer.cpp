/*
 * Passes queued notes to a plug-in instance and its audio to the device, one device block at a
 * time. A block takes one of two routes: startBlock hands it over early and the callback collects
 * the result, or the callback does the whole work itself. The flags started and notesTaken tell
 * the callback which route its block took. While an offline pass has the instance, the callback
 * plays silence and saves the notes.
 */
#include "LivePlayer.h"

LivePlayer::LivePlayer() = default;

LivePlayer::~LivePlayer() = default;

void LivePlayer::attach (PluginInstance& plugin, juce::AudioIODevice* device)
{
    if (device != nullptr)
    {
        sampleRate = device->getCurrentSampleRate();
        blockSize = device->getCurrentBufferSizeSamples();
    }
    // The callback's chunk loop advances by blockSize, so a size of 0 would keep it from ending.
    blockSize = juce::jmax (16, blockSize);
    numChannels = plugin.bufferChannels();

    scratch.setSize (numChannels, blockSize);
    midi.ensureSize (4096);
    chunkMidi.ensureSize (4096);
    held.ensureSize (4096);
    notes.reset (sampleRate);

    plugin.prepare ({ sampleRate, blockSize, false });

    // The pointer is set last, so the callback finds an instance only once it is prepared and the
    // buffers have their sizes.
    const juce::ScopedLock guard (lock);
    instance = &plugin;
}

void LivePlayer::detachInstance()
{
    const juce::ScopedLock guard (lock);
    // A begun block is finished before the pointer goes, since finishProcess needs the instance;
    // its output stays in scratch, unplayed.
    if (started && instance != nullptr)
        instance->finishProcess (scratch.getArrayOfWritePointers(), numChannels, startedFrames, startedDeadline);
    started = false;
    instance = nullptr;
}

void LivePlayer::takeNotes (int numSamples)
{
    if (notesTaken)
    {
        notesTaken = false;   // startBlock took this device block's notes
        return;
    }
    midi.clear();
    notes.takeBlock (midi, numSamples);
}

void LivePlayer::takeHeldNotes()
{
    // Notes held while the instance was detached go first, at the block's start.
    if (! held.isEmpty())
    {
        // The new events join the held ones, which all sit at position 0, and MidiBuffer puts an
        // added event after those at the same position. Swapping then makes the result this
        // block's midi without copying it back.
        held.addEvents (midi, 0, -1, 0);
        midi.swapWith (held);
        held.clear();
    }
}

void LivePlayer::startBlock (int numSamples, std::chrono::steady_clock::time_point deadline)
{
    const juce::ScopedLock guard (lock);
    // Returning here leaves the notes in the queue, so the callback takes them itself.
    if (instance == nullptr || numSamples > blockSize || started)
        return;

    // A flag left from an earlier block would make takeNotes return without reading the queue; set
    // again afterwards, it stops the callback from reading the queue twice.
    notesTaken = false;
    takeNotes (numSamples);
    notesTaken = true;
    takeHeldNotes();

    scratch.clear();
    instance->startProcess (scratch.getArrayOfWritePointers(), numChannels, numSamples, midi);
    started = true;
    startedFrames = numSamples;
    startedDeadline = deadline;
}

void LivePlayer::reattachInstance (PluginInstance& plugin)
{
    // Preparation runs outside the lock while the pointer is still null, so the audio thread
    // carries on with silence instead of waiting for it.
    plugin.prepare ({ sampleRate, blockSize, false });
    const juce::ScopedLock guard (lock);
    instance = &plugin;
}

void LivePlayer::queueNote (const juce::MidiMessage& message)
{
    notes.add (message);
}

bool LivePlayer::flushParameters()
{
    const juce::ScopedLock guard (lock);
    if (instance == nullptr)
        return false;
    instance->flushParameters();
    return true;
}

void LivePlayer::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                               float* const* outputChannelData, int numOutputChannels,
                                                               int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    // Cleared before any return, so early exits give silence and device channels beyond the
    // instance's own stay silent.
    for (int c = 0; c < numOutputChannels; ++c)
        if (outputChannelData[c] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[c], numSamples);

    const juce::ScopedLock guard (lock);

    if (started)
    {
        // Begun by startBlock in this device block: only the output is still to come.
        started = false;
        notesTaken = false;
        instance->finishProcess (scratch.getArrayOfWritePointers(), numChannels, startedFrames, startedDeadline);
        // If the two lengths differ, the shorter one is copied and the rest of the output stays at
        // the zeros written above.
        for (int c = 0; c < juce::jmin (numOutputChannels, numChannels); ++c)
            if (outputChannelData[c] != nullptr)
                juce::FloatVectorOperations::copy (outputChannelData[c], scratch.getReadPointer (c), juce::jmin (numSamples, startedFrames));
        return;
    }

    takeNotes (numSamples);

    if (instance == nullptr)
    {
        // Suspended: silence, and the notes wait for the first block after the instance comes back.
        for (const auto event : midi)
            held.addEvent (event.data, event.numBytes, 0);
        return;
    }

    takeHeldNotes();

    // The instance was prepared for blocks of at most blockSize samples: a longer device block is
    // processed in chunks, each with the events that fall inside it.
    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        // With blockSize 512, a device block of 1200 samples gives lengths 512, 512 and 176.
        const int length = juce::jmin (blockSize, numSamples - offset);

        // A device block that fits (the usual case) is processed with its events as they are.
        const bool wholeBlock = length == numSamples;
        if (! wholeBlock)
        {
            // Positions become relative to the chunk: an event at 600 falls in the second chunk,
            // at 88.
            chunkMidi.clear();
            for (const auto event : midi)
                if (event.samplePosition >= offset && event.samplePosition < offset + length)
                    chunkMidi.addEvent (event.data, event.numBytes, event.samplePosition - offset);
        }

        scratch.clear();
        instance->process (scratch.getArrayOfWritePointers(), numChannels, length, wholeBlock ? midi : chunkMidi);

        for (int c = 0; c < juce::jmin (numOutputChannels, numChannels); ++c)
            if (outputChannelData[c] != nullptr)
                juce::FloatVectorOperations::copy (outputChannelData[c] + offset, scratch.getReadPointer (c), length);
    }
}

void LivePlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device != nullptr)
        notes.reset (device->getCurrentSampleRate());
}

void LivePlayer::audioDeviceStopped() {}
