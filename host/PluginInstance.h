#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "RenderArea.h"

/*  One loaded plug-in instance, as everything outside the instance's own implementation sees it: the
    sessions, live playback and the offline renders reach a plug-in only through these calls. What they
    pass is plain data (state bytes, sample rates, channel pointers with a frame count, a list of timed
    MIDI events), so an implementation may keep the plug-in in this process (InProcessInstance) or
    somewhere else.

    Owned by its session (PluginSession::instance) and destroyed on the message thread, after its live
    player is gone.

    Threads:
    - message thread (or, for an instance that takesCallsFromAnyThread, another thread as said there):
      getState, setState, showEditor, hideEditor, closeEditor, prepare and
      getLatencySamples (right after prepare), getParameterCount, getParameters, setParameter,
      setParameterText, getParameterText, setParameterListener, getPrograms, setProgram, getPresetFile,
      setPresetFile, and destruction. Before the instance is handed to its session, the thread that made
      it may call setState (an instance whose implementation allows it to be made off the message
      thread: OutOfProcessInstance).
    - the one thread processing at the time, the audio device's thread (live playback) or the render
      worker (an offline pass), never both at once: process, startProcess, finishProcess, release and
      reset. The live player's lock
      and the session's lock keep the two apart; prepare for one of them never overlaps the other's
      processing. setParameterForProcessing, useRenderArea and runBuffers belong to the same thread (the
      render worker's, offline). flushParameters is a processing
      call too: its caller keeps every other processing
      thread out while it runs (the message thread, holding the session's and the live player's locks).
    - any thread: getName, hasEditor and bufferChannels (fixed once the instance is made), failure, and
      makeRenderArea (a render makes its area before it takes the session's lock).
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
    /** Whether the message-thread calls may also come from another thread (one at a time, as ever): true for
        an instance whose plug-in runs in a process of its own, whose own message thread makes them. Then
        the calls that may take long are made away from the message thread, so that a plug-in slow or hung
        in them holds up only its own session: an offline pass prepares it on its render thread (with the
        session's lock held), a live player is prepared and the state read on a loading thread. Any
        thread. */
    virtual bool takesCallsFromAnyThread() const { return false; }
    /** The output latency the plug-in reports now, negative values as 0. Read right after prepare. */
    virtual int getLatencySamples() = 0;
    /** Ends an offline preparation: the plug-in frees what it took, and reads the idle transport in real
        time again. */
    virtual void release() = 0;

    /** Processes numFrames frames (at most the prepared block size) in place in numChannels channels of
        at least that many frames each (numChannels at least bufferChannels()), filled with input or
        silence; channels 0 and 1 hold the output afterwards. events hold the block's MIDI events at
        sample offsets within it; the plug-in may replace them with its own output events. Controllers,
        channel pressure and pitch bend take effect at their own frames, also where the plug-in maps them
        to parameters. */
    virtual void process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events) = 0;

    /** Offline: processes numFrames frames as consecutive process calls of blockFrames frames each, the
        events' positions counted from the run's start, so that the plug-in sees exactly what one call per
        block would show it. runFrames says how many frames a run may hold: one block by default (then
        processRun is one process call), more for an instance whose every call costs a round trip to
        another process. Render thread. */
    virtual int runFrames (int blockFrames) const { return blockFrames; }
    /** Offline: the area a render keeps its audio in (see RenderArea), frames frames long, in memory this
        instance processes where it lies: shared with the plug-in's process for an instance in a process of
        its own. Null when the memory is refused. Render thread, before or during a pass; it touches nothing
        of the instance's state. */
    virtual std::unique_ptr<RenderArea> makeRenderArea (juce::int64 frames) { return RenderArea::make (frames, false); }
    /** Offline, after prepare: blocks and runs whose first channels lie in area are processed there, until
        release; the area outlives that. Render thread, as a processing call. */
    virtual void useRenderArea (RenderArea& /*area*/) {}
    /** Offline: numChannels channels of at least runFrames frames each that the instance processes where
        they are (its own memory, shared with the process the plug-in runs in), for the channels a pass
        does not keep in its render area (see OfflinePass); null when the caller's own buffers are as good.
        Valid until release. Render thread, after prepare. */
    virtual float** runBuffers (int /*numChannels*/) { return nullptr; }
    virtual void processRun (float* const* channels, int numChannels, int numFrames, int /*blockFrames*/, juce::MidiBuffer& events)
    {
        process (channels, numChannels, numFrames, events);   // numFrames is at most one block here
    }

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

    // ---- Parameters ------------------------------------------------------------------------------------

    /** One parameter as the plug-in declares it. Values are normalised (0..1). The fields under "known only
        when hasControllerInfo" come from the plug-in's VST3 edit controller, which not every plug-in lets
        the host reach from its component; without it they are left empty or false. */
    struct ParameterInfo
    {
        juce::uint32 id = 0;          // the VST3 parameter id
        int index = 0;                // its place in the plug-in's list
        juce::String name, units;
        float defaultValue = 0.0f;
        int stepCount = 0;            // 0 continuous, 1 toggle, n: n + 1 values
        bool automatable = false, bypass = false;
        bool hasControllerInfo = false;
        // known only when hasControllerInfo
        juce::String shortName;
        bool readOnly = false, list = false, hidden = false, programChange = false;
        // now
        float value = 0.0f;
        juce::String text;
        juce::StringArray stepTexts;  // list parameters: the text of every value, in order
    };

    /** What a set left in the plug-in. */
    struct ParameterValue
    {
        bool ok = false;
        juce::String error;           // when not ok: names the parameter (or says it is unknown)
        float value = 0.0f;
        juce::String text;
    };

    /** Something that happened to the plug-in's parameters on its own side: its editor or the plug-in
        itself moved one (with the gesture around it), or it changed its list or all its values at once
        (a program change, a restart). Sets made through setParameter are not reported. */
    struct ParameterEvent
    {
        enum class Kind { value, gestureBegin, gestureEnd, listChanged };
        Kind kind = Kind::value;
        juce::uint32 id = 0;
        float value = 0.0f;
    };
    using ParameterListener = std::function<void (const ParameterEvent&)>;

    virtual int getParameterCount() = 0;
    /** Up to count parameters from index start on, in the plug-in's order. */
    virtual std::vector<ParameterInfo> getParameters (int start, int count) = 0;
    /** Sets a parameter to a normalised value (clamped to 0..1; a value that is not finite is refused).
        The plug-in's processor sees it in its next processed block: see flushParameters. */
    virtual ParameterValue setParameter (juce::uint32 id, float value) = 0;
    /** Sets a parameter from text through the plug-in's own conversion; text it does not understand is
        refused. */
    virtual ParameterValue setParameterText (juce::uint32 id, const juce::String& text) = 0;
    /** The plug-in's text for a parameter's value; empty for an unknown id. */
    virtual juce::String getParameterText (juce::uint32 id, float value) = 0;
    /** Receives the plug-in's own parameter events, from whichever thread the plug-in reports them on;
        pass nothing to stop. After this returns the previous listener is not called any more. */
    virtual void setParameterListener (ParameterListener listener) = 0;
    /** Sets a parameter for the next process call from the processing thread (automation during an
        offline pass): no text, no notification, no flush. False for an unknown id. */
    virtual bool setParameterForProcessing (juce::uint32 id, float value) = 0;
    /** Where processInPieces gets its pieces: next sets the parameters for the piece that starts at
        offset (through setParameterForProcessing) and returns its length (at least one frame, never past
        the end of the block the piece starts in). */
    struct Pieces
    {
        virtual ~Pieces() = default;
        virtual int next (int offset) = 0;
    };
    /** Processes numFrames frames, one block or (offline) a run of blocks of blockFrames frames each as in
        processRun, in pieces over which the parameters stay as set, in one go where the instance can:
        true when it did. False (the default) leaves it to the caller, a process call per piece. Called as
        a processing call. */
    virtual bool processInPieces (float* const*, int /*numChannels*/, int /*numFrames*/, int /*blockFrames*/,
                                  juce::MidiBuffer&, Pieces&)
    {
        return false;
    }
    /** Hands the parameter changes made since the last processed block to the plug-in's processor with a
        block of no samples, preparing the plug-in for it (and releasing it again) when nothing has
        prepared it. Afterwards its state includes them. Called as a processing call (see above). */
    virtual void flushParameters() = 0;

    // ---- Programs and presets --------------------------------------------------------------------------

    /** The plug-in's factory programs, in its order, and the one selected (0 without programs). */
    struct Programs
    {
        juce::StringArray names;
        int current = 0;
    };
    virtual Programs getPrograms() = 0;
    /** Selects a factory program; false for an index outside the list. The parameters' values change all
        at once: reported to the listener as a list change. As with setParameter, the processor sees it in
        its next block (see flushParameters). */
    virtual bool setProgram (int index) = 0;
    /** The plug-in's state as a VST3 preset file (.vstpreset); empty when it cannot give one. */
    virtual juce::MemoryBlock getPresetFile() = 0;
    /** Loads a VST3 preset file into the plug-in; empty when it took it, otherwise why not. Reported to the
        listener as a list change. */
    virtual juce::String setPresetFile (const juce::MemoryBlock& file) = 0;
};
