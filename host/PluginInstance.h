#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <chrono>
#include <functional>

/*  One loaded plug-in instance, as everything outside the instance's own implementation sees it: the
    sessions, live playback and the offline renders reach a plug-in only through these calls. What they
    pass is plain data (state bytes, sample rates, channel pointers with a frame count, a list of timed
    MIDI events), so an implementation may keep the plug-in in this process (InProcessInstance) or
    somewhere else.

    Owned by its session (PluginSession::instance) and destroyed on the message thread, after its live
    player is gone.

    Threads:
    - message thread: getState, setState, showEditor, hideEditor, closeEditor, prepare and
      getLatencySamples (right after prepare), and destruction.
    - the one thread processing at the time, the audio device's thread (live playback) or the render
      worker (an offline pass), never both at once: process, startProcess, finishProcess, release and
      reset. The live player's lock
      and the session's lock keep the two apart; prepare for one of them never overlaps the other's
      processing.
    - any thread: getName, hasEditor and bufferChannels (fixed once the instance is made), failure.
    The instance keeps no lock of its own: callers never call it from two threads at once except for
    the calls above that may come from any thread, and getState, which may come while a block is
    processed elsewhere (as a plug-in's state is read while it plays).
*/
class PluginInstance
{
public:
    virtual ~PluginInstance() = default;

    /** The plug-in's display name. */
    virtual juce::String getName() const = 0;
    /** Whether the plug-in has an editor of its own (a generic one is shown otherwise). */
    virtual bool hasEditor() const = 0;

    /** Restores saved state; the plug-in keeps whatever it accepts. Empty data is not passed on. */
    virtual void setState (const juce::MemoryBlock& state) = 0;
    /** The plug-in's current state, possibly empty. */
    virtual juce::MemoryBlock getState() = 0;

    /** Shows the editor window and brings it to the front, making the window on the first call; true when
        this call made it. onClosed is kept with a window made here and is called after the user closed
        the window (which only hides it). */
    virtual bool showEditor (std::function<void()> onClosed) = 0;
    /** Hides the editor window; false when there never was one. onClosed is not called. */
    virtual bool hideEditor() = 0;
    /** Destroys the editor window, if any, without calling onClosed. */
    virtual void closeEditor() = 0;

    /** Channels a processing buffer needs: the largest of 2, the total inputs and the total outputs. */
    virtual int bufferChannels() const = 0;

    /** How the instance is prepared. Live: real-time, reading an idle transport (stopped at 0, 120 bpm,
        4/4). Offline: non-real-time, reading a playing transport at bpm that starts at sample 0 and moves
        on by each processed block, until release. */
    struct Setup
    {
        double sampleRate = 44100.0;
        int maxBlockSize = 512;
        bool offline = false;
        double bpm = 120.0;   // offline only
    };
    virtual void prepare (const Setup& setup) = 0;
    /** The output latency the plug-in reports now, negative values as 0. Read right after prepare. */
    virtual int getLatencySamples() = 0;
    /** Ends an offline preparation: the plug-in frees what it took, and reads the idle transport in real
        time again. */
    virtual void release() = 0;

    /** Processes numFrames frames (at most the prepared block size) in place in numChannels channels of
        at least that many frames each (numChannels at least bufferChannels()), filled with input or
        silence; channels 0 and 1 hold the output afterwards. events hold the block's MIDI events at
        sample offsets within it; the plug-in may replace them with its own output events. */
    virtual void process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events) = 0;

    /** Live processing in two halves, so that instances in other processes work on their blocks at the
        same time: startProcess hands the block over (as process takes it), finishProcess leaves the
        output in the same channels, waiting until deadline at most (a block not back by then is silence).
        Each startProcess is followed by one finishProcess with the same channels before any other
        processing call. By default the block is processed at once in startProcess. */
    virtual void startProcess (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events)
    {
        process (channels, numChannels, numFrames, events);
    }
    virtual void finishProcess (float* const* /*channels*/, int /*numChannels*/, int /*numFrames*/,
                                std::chrono::steady_clock::time_point /*deadline*/) {}

    /** Clears the plug-in's processing state (sounding voices, tails) without preparing it again. */
    virtual void reset() = 0;

    /** Why the instance stopped working for good, if it has: reason "crashed" or "stopped responding",
        cause a text for the log (the signal). From then on every call returns at once and does nothing
        (process gives silence). Only an instance in another process can fail like this. Any thread. */
    struct Failure
    {
        juce::String reason, cause;
        bool happened() const { return reason.isNotEmpty(); }
    };
    virtual Failure failure() const { return {}; }
    /** Sets what runs, once, on the message thread after the instance failed. Message thread. */
    virtual void onFailure (std::function<void()>) {}
};
