#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <functional>

#include "AutomationPlayer.h"
#include "LivePlayback.h"
#include "RenderStop.h"
#include "RenderTarget.h"

/*  The offline pass both renders share: how a session's instance is taken away from live playback,
    prepared for offline work, driven in 512-sample blocks (its transport playing at the render's tempo)
    in place over the render's area (RenderArea) until the end or the silence stop, and handed back; and
    the WAV encoding of the result.

    A pass lives on the stack of OfflineRenders::render or renderFx. It holds the session's lock from
    construction to destruction, through the settle wait, the block loop and the encoding. The destructor
    undoes whatever the pass did on every path: releases the instance if it was prepared and resumes a
    suspended live player.

    The renders differ only in what the area holds when the pass begins (silence, or the uploaded clip),
    what goes into each block (a Feed: note events), where the silence stop may begin, and from which
    frame on the output is kept (after the effect's latency).

    Threads: the render worker only. Takes the session's lock, then the players' table lock (to find the
    live player) and the live player's lock (inside detachInstance and reattachInstance); has the
    instance prepared (offline, and again for live playback) on the message thread through RenderStop,
    waiting for it there, or itself for an instance whose plug-in is prepared in a process of its own
    (PluginInstance::takesCallsFromAnyThread), so that a plug-in hung in its preparation holds up nothing
    but its own render.
*/
class OfflinePass : private PluginInstance::Pieces
{
public:
    static constexpr int blockSize = 512;

    /** The text of a pass ended or refused because the program is shutting down. */
    static const char* const stoppedError;

    OfflinePass (RenderTarget& target, LivePlayback& playback, RenderStop& stop);
    ~OfflinePass();

    /** The unloading check, the settle wait of settleMs since the session was made, then the stop and
        unloading checks again. Empty when the pass may go on, otherwise the error text. */
    juce::String settle (int settleMs);

    /** Silences the session's live player (when it has one) until the pass ends. */
    void suspendLivePlayer();

    /** Prepares the instance offline at sampleRate with 512-sample blocks and a transport at bpm, and the
        block buffer. False when the program is shutting down (nothing changed) or the instance failed. May throw
        std::bad_alloc. */
    bool prepare (double sampleRate, double bpm);

    /** The instance's latency as it reported it right after being prepared, negative values taken as 0. */
    int getLatencySamples() const { return latency; }

    /** Fills the MIDI of the block starting at blockStart, and any of the block's channels past the area's
        two (cleared: side-chain inputs and the like); returns true while input that is still to come
        (note events) should keep the silence stop off. */
    using Feed = std::function<bool (juce::int64 blockStart, juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)>;

    /** The block loop over total frames, in place in area, which holds at least total frames rounded up to
        whole blocks: channels 0 and 1 of each block are the area's at the block's position, holding its
        input (or silence) when the loop reaches it and its output afterwards; further channels the
        plug-in has are cleared for each block and may be filled by the feed. The silence stop counts
        blocks that end at or after silenceFrom while the feed has nothing pending: it ends the loop after
        a quarter of a second below 0.0005. position receives the block start at the end (a multiple of
        512). False when the loop was stopped for shut-down or the instance failed (endedError). */
    bool run (RenderArea& area, juce::int64 total, juce::int64 silenceFrom, const Feed& feed, juce::int64& position);

    /** Why prepare or run ended the pass: the instance failed (its process crashed or stopped
        responding), or the program is shutting down. */
    juce::String endedError() const;
    /** Plays automation lanes in run from now on: each block is processed in pieces over which the lanes'
        values stay as set (see AutomationPlayer). After prepare; the player outlives run. An empty
        error when the lanes may be played, otherwise its text (a lane's id the plug-in does not have). */
    juce::String setAutomation (AutomationPlayer& player);

    /** Releases the instance (idle transport, real time again); then the live player resumes. */
    void restore();

    /** A tail in seconds within 0..30; NaN counts as 0. */
    static double tailSeconds (double seconds) { return seconds > 0.0 ? juce::jmin (seconds, 30.0) : 0.0; }

    /** A render area of at least frames frames (rounded up to whole blocks) for the instance to process.
        Throws std::bad_alloc when the memory is refused. */
    static std::unique_ptr<RenderArea> makeArea (PluginInstance& instance, juce::int64 frames);

    /** frames frames of the area from frame start on as a 2-channel 32-bit float WAV file. Empty on
        success, otherwise the error text. May throw std::bad_alloc. */
    static juce::String encode (const RenderArea& area, juce::int64 start, juce::int64 frames, double sampleRate,
                                juce::MemoryBlock& wav);

private:
    void resumeLivePlayer();
    /** Runs a preparation of the instance where it belongs: on the message thread (waiting for it there),
        or here for an instance that prepares on any thread. False when the program is shutting down (it
        did not run). */
    bool onPreparingThread (const std::function<void()>& call);
    /** Processes the run's first frames (one block, or a run of whole blocks, in runChannels) starting at
        position, with the run's events counted from its start. */
    void process (juce::int64 position, int frames, juce::MidiBuffer& events);
    int next (int offset) override;   // PluginInstance::Pieces: the automation's next piece, within its block

    RenderTarget& target;
    PluginInstance& instance;
    LivePlayback& playback;
    RenderStop& stop;
    const juce::ScopedLock sessionLock;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> extraChannels;    // a run's channels past the area's, where the instance has no room of its own
    std::vector<float*> runChannels;           // the run being processed: the area's two, then the others
    juce::MidiBuffer midi;
    AutomationPlayer* automation = nullptr;
    juce::int64 runPosition = 0;               // of the block or run process is cutting
    juce::MidiBuffer pieceMidi;                // a piece's share of midi, when blocks are split
    juce::MidiBuffer runMidi;                  // a run's events, from the run's start
    static constexpr int maxRunBlocks = 256;
    static constexpr int maxRunSamples = 1 << 22;   // a run's audio over all its channels: 16 MiB of floats
    std::vector<float*> pieceChannels;
    bool suspended = false, prepared = false;
    int latency = 0;

    JUCE_DECLARE_NON_COPYABLE (OfflinePass)
};
