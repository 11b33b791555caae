#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include "LiveNoteQueue.h"
#include <atomic>
#include <chrono>
#include "host/PluginInstance.h"

/*  Plays one session's instance live on the audio device: feeds it the notes queued by sendNote and
    sends its output to the device, which adds all attached players together.

    Owned by LivePlayback, one per instance at most. Created and prepared by LivePlayback::start when the
    sessions' attach step runs, on the message thread, registered with the device manager, unregistered
    before it is deleted (it never unregisters itself).

    While the instance is detached the callback keeps taking the queued notes, so that the queue's clock
    runs on with the device, and holds them for the first block after reattachInstance.

    Threads: audioDeviceIOCallbackWithContext runs on the device's audio thread and takes lock for the
    whole block; audioDeviceAboutToStart runs on whichever thread starts the device; queueNote may be
    called from any thread (LivePlayback calls it under its table lock; the note queue has its own lock);
    detachInstance and reattachInstance are called by offline passes with the session's lock held (on
    the render thread; reattachInstance on the message thread while the pass waits, for an instance that
    is prepared there), and hold lock only to swap the instance pointer (detachInstance first finishes
    a block that startBlock began, waiting half a block at most). startBlock runs on the audio thread
    just before the callback in the same device block and takes lock too. flushParameters holds lock
    for a block of no samples on the message thread (or a loading thread, for a plug-in in a worker).
    Nothing here takes a session lock.
*/
class LivePlayer : public juce::AudioIODeviceCallback
{
public:
    LivePlayer();
    ~LivePlayer() override;

    /** Prepares the instance at the device's rate and block size (44100 / 512 without a device) and
        starts playing it. Message thread, with the session's lock held. */
    void attach (PluginInstance& instance, juce::AudioIODevice* currentDevice);

    /** Stops using the instance: on return the audio thread is not inside it and will not enter it again. */
    void detachInstance();
    /** Prepares the instance again at the live rate and block size and resumes playing it. */
    void reattachInstance (PluginInstance& instance);

    void queueNote (const juce::MidiMessage& message);
    /** Hands the instance's pending parameter changes to it between two device blocks (see
        PluginInstance::flushParameters); false when no instance is attached. Message thread, with the
        session's lock held. */
    bool flushParameters();

    /** The first half of a device block, so that every player's instance works on it at once: takes the
        block's notes and hands the block to the instance (startProcess); this player's own callback, in
        the same device block, then takes the output back, waiting until deadline at most. Does nothing
        when the block is longer than the prepared size (the callback then processes it in chunks) or no
        instance is attached. Audio thread, from LiveBlockStart. */
    void startBlock (int numSamples, std::chrono::steady_clock::time_point deadline);

    /** Set while the player's callback is registered with the device (by LivePlayback). */
    std::atomic<bool> onDevice { false };

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    double getSampleRate() const { return sampleRate; }
    int getBlockSize() const { return blockSize; }
    int getNumChannels() const { return numChannels; }

private:
    juce::CriticalSection lock;
    PluginInstance* instance = nullptr;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;
    juce::MidiBuffer chunkMidi;
    juce::MidiBuffer held; // notes that arrived while the instance was detached
    // A block started by startBlock and not yet finished, with its length and deadline; notesTaken: the
    // device block's notes were taken by startBlock already. All under lock.
    bool started = false, notesTaken = false;
    int startedFrames = 0;
    std::chrono::steady_clock::time_point startedDeadline;
    void takeNotes (int numSamples);
    void takeHeldNotes();
    LiveNoteQueue notes;
    double sampleRate = 44100.0;
    int blockSize = 512;
    int numChannels = 2;

    JUCE_DECLARE_NON_COPYABLE (LivePlayer)
};
