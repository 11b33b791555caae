#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PluginInstance.h"
#include "WorkerBlock.h"
#include "WorkerMessage.h"
#include "platform/FdChannel.h"
#include "platform/SharedMemory.h"

/*  A PluginInstance whose plug-in lives in a worker process of its own (PluginWorker), so that a plug-in
    that crashes or hangs takes only its own session with it. Control calls go over a socket as
    WorkerMessages, one request and its reply at a time; every processed block goes through a shared
    memory area (WorkerBlock) with futex wake-ups, so no sample passes through the socket. An offline
    pass's render area is made in memory the worker maps too (useRenderArea, until release): the runs whose
    kept channels lie in it are processed there, so a render's audio is neither copied to the worker nor
    back.

    A worker that dies, or is killed for not answering, makes the instance fail for good: failure() says
    why, every call returns at once (process gives silence), and the failure callback runs once on the
    message thread. Bounds: a control call 60 s (VB_WORKER_CALL_TIMEOUT_MS), an offline block 30 s
    (VB_WORKER_BLOCK_TIMEOUT_MS), either 2 s once the program quits (stopWaiting); live, a block waits at most half its own length (a late block is
    silence) and a worker that finishes no block for one second is killed.

    Owned by its session; made by load on a loading thread (which may also restore its state before it
    hands the instance over, so that the message thread never waits for a load) and destroyed on the
    message thread (the worker is asked to quit and killed when it has not gone within a second and a
    half).

    Threads: as PluginInstance says. callLock orders the control calls (message thread, render worker);
    it is never taken by the audio thread. process touches only the shared block, atomics and, when it
    kills a hung worker, tries pidLock (never waits for it). Each block handed over carries the handing
    thread's scheduling (read once per thread), which the worker processes it at: live, the audio
    device thread's realtime priority where it has one. A worker whose last block was late (or still
    busy) gets normal scheduling until it brings one back in time, so plug-ins too heavy for the
    machine cannot hold its cores at realtime priority and starve everything else.
    The reader thread reads the socket, delivers replies to the waiting call (replyLock), posts editor
    closes and the failure to the message thread and hands the plug-in's own parameter events to the
    parameter listener itself (listenerLock); it alone reaps the worker.

    Parameters: the message-thread calls are control calls. setParameterForProcessing only records the
    change (pendingChanges, processing thread), and the next block carries it in the shared block;
    processInPieces hands over a block or a run cut by automation as one block whose changes name the frame
    they start from, and the worker cuts it (a full set of changes sends the audio before the piece ahead);
    flushParameters, while the plug-in is prepared, is a block of no samples with the flush flag, so
    neither costs a control message (only a flush of an unprepared plug-in does). The parameter ids come
    with the load and never change, so an unknown id is refused here.
*/
class OutOfProcessInstance final : public PluginInstance
{
public:
    /** Starts a worker and has it load the plug-in. Null on failure with the reason in error; failure
        then tells whether the worker crashed or hung (empty for a plug-in that refused to load).
        Any thread; the instance is the caller's alone until it hands it over. */
    static std::unique_ptr<OutOfProcessInstance> load (const juce::PluginDescription& description,
                                                       juce::String& error, Failure& failure);
    ~OutOfProcessInstance() override;

    juce::String getName() const override { return name; }
    bool hasEditor() const override { return editor; }

    void setState (const juce::MemoryBlock& state) override;
    juce::MemoryBlock getState() override;

    bool showEditor (std::function<void()> onClosed) override;
    bool hideEditor() override;
    void closeEditor() override;

    int bufferChannels() const override { return channels; }

    void prepare (const Setup& setup) override;
    /** Every call is a control call to the worker, whose own message thread makes it. */
    bool takesCallsFromAnyThread() const override { return true; }
    int getLatencySamples() override;
    void release() override;
    void process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events) override;
    /** A whole shared block's worth of blocks (frameCapacity frames) goes to the worker at once, which
        makes the calls of one block each: one round trip per run, not per block. */
    int runFrames (int blockFrames) const override;
    void processRun (float* const* channels, int numChannels, int numFrames, int blockFrames, juce::MidiBuffer& events) override;
    /** A render area in memory shared with the worker, so that a pass's kept channels go to the plug-in
        and come back without a copy. */
    std::unique_ptr<RenderArea> makeRenderArea (juce::int64 frames) override;
    /** Has the worker map the area (a control call), until release. */
    void useRenderArea (RenderArea& area) override;
    /** The shared block's own channels: a run written there goes to the worker and comes back without a copy. */
    float** runBuffers (int numChannels) override;
    void startProcess (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events) override;
    void finishProcess (float* const* channels, int numChannels, int numFrames,
                        std::chrono::steady_clock::time_point deadline) override;
    void reset() override;

    int getParameterCount() override;
    std::vector<ParameterInfo> getParameters (int start, int count) override;
    ParameterValue setParameter (juce::uint32 id, float value) override;
    ParameterValue setParameterText (juce::uint32 id, const juce::String& text) override;
    juce::String getParameterText (juce::uint32 id, float value) override;
    void setParameterListener (ParameterListener listener) override;
    bool setParameterForProcessing (juce::uint32 id, float value) override;
    bool processInPieces (float* const* channels, int numChannels, int numFrames, int blockFrames,
                          juce::MidiBuffer& events, Pieces& pieces) override;
    void flushParameters() override;

    Programs getPrograms() override;
    bool setProgram (int index) override;
    juce::MemoryBlock getPresetFile() override;
    juce::String setPresetFile (const juce::MemoryBlock& file) override;

    Failure failure() const override;
    void onFailure (std::function<void()> callback) override;

    static constexpr uint32_t frameCapacity = 131072;

    /** The program is quitting: from now on no call and no offline block waits for a worker longer than
        two seconds (one that has not answered by then is killed), so the message thread comes back to
        shut down. Any thread; only an atomic store, so also from a signal's watcher. */
    static void stopWaiting();

private:
    OutOfProcessInstance() = default;

    bool start (juce::String& error);
    bool call (WorkerMessage::Kind kind, const juce::MemoryBlock& payload, juce::MemoryBlock& answer,
               int timeoutMs, int fd = -1);
    void readMessages();
    void workerGone();
    void killHung();
    /** blockFrames above 0: an offline run of blocks of that length (see processRun), offset frames into
        it (the worker keeps the run's block boundaries). */
    void processChunk (float* const* channels, int numChannels, int offset, int numFrames, const juce::MidiBuffer& events,
                       int blockFrames = 0);
    /** Writes a block into the shared block and wakes the worker; false (nothing handed over) when the
        instance failed or the worker is still on an earlier block. */
    bool handOver (float* const* chunk, int count, int offset, int numFrames, const juce::MidiBuffer& events,
                   uint32_t flags = 0, int blockFrames = 0);
    /** Hands the worker a block of no samples carrying the pending parameter changes and flags, after
        the block it may still be on, and waits for it. Processing thread. */
    void sendChangesBlock (uint32_t flags);
    /** No room for another change: the audio before the current piece goes with the changes that
        belong to it, or, at a piece's start, the changes go alone. Processing thread. */
    void makeRoomForChange();
    /** processInPieces for frames frames from offset on, handed over as one part or more. */
    void processPieces (float* const* channels, int numChannels, int offset, int frames, int blockFrames,
                        juce::MidiBuffer& events, Pieces& pieces);
    /** How much of a run from frame `from` on one hand-over carries: whole blocks of blockFrames (at
        least one), up to `frames`, as long as their events fit the shared block. */
    static int framesThatFit (const juce::MidiBuffer& events, int from, int frames, int blockFrames);
    /** Calls processPart (offset, frames) for each part of a run of numFrames that one hand-over carries:
        a run dense with MIDI (or longer than the shared block) goes in parts of whole blocks. */
    template <typename ProcessPart>
    static void forEachPartThatFits (const juce::MidiBuffer& events, int numFrames, int blockFrames, ProcessPart&& processPart)
    {
        for (int offset = 0; offset < numFrames;)
        {
            const auto rest = juce::jmin (numFrames - offset, (int) frameCapacity);
            const auto frames = blockFrames > 0 ? framesThatFit (events, offset, rest, blockFrames) : rest;
            processPart (offset, frames);
            offset += frames;
        }
    }
    ParameterValue failedValue() const;
    /** A parameter call answered with the value the plug-in took (failedValue when the worker failed). */
    ParameterValue valueCall (WorkerMessage::Kind kind, const juce::MemoryBlock& request);
    /** How many frames into the shared block's channels the chunk's channels from first to count lie (they
        were written there, see runBuffers), or -1 when they are memory of the caller's. */
    int sharedOffset (float* const* chunk, int first, int count, int numFrames) const;
    /** Waits for the handed-over block until deadline and copies it back, or leaves silence. */
    void takeBack (float* const* chunk, int count, int numFrames, std::chrono::steady_clock::time_point deadline);
    static void silence (float* const* channels, int numChannels, int numFrames);
    /** The deadline for an answer asked for now with timeoutMs, shortened once the program quits. */
    static std::chrono::steady_clock::time_point deadlineFor (std::chrono::steady_clock::time_point start, long timeoutMicros);
    static std::atomic<bool> quitting;

    std::unique_ptr<FdChannel> channel;
    std::unique_ptr<SharedMemory> shared;
    WorkerBlock* block = nullptr;
    pid_t pid = -1;
    juce::String name;
    bool editor = false;
    int channels = 2;

    // Processing: written by prepare while nothing processes, read by process.
    double sampleRate = 44100.0;
    bool offline = false;
    uint32_t requestedBlocks = 0;
    int copiedFrom = 0;                       // the last handed-over block's channels from this one on were copied in (and go back)
    RenderArea* area = nullptr;               // the offline pass's render area the worker maps, until release
    bool keptUp = true;                       // the last block came back in time (processing thread)
    enum class Split { none, waiting, silent, done } split = Split::none;   // between startProcess and finishProcess
    bool prepared = false;                    // between prepare and release

    // Parameters: the ids from the load (sorted), and the changes for the next block (processing thread).
    std::vector<juce::uint32> parameterIds;
    std::vector<float*> sharedChannels;       // runBuffers: the shared block's channels
    std::vector<WorkerBlock::ParameterChange> pendingChanges = std::vector<WorkerBlock::ParameterChange> (WorkerBlock::parameterCapacity);
    uint32_t pendingCount = 0;
    // processInPieces: the block being cut, the start of its part not yet handed over, and the frame the
    // current piece starts from, counted from that part's start (0 outside processInPieces).
    float* const* pieceBlock = nullptr;
    int pieceChannels = 0;
    juce::MidiBuffer* pieceEvents = nullptr;
    int partStart = 0, pieceOffset = 0, pieceBlockFrames = 0;
    std::vector<WorkerBlock::ParameterChange> carried = std::vector<WorkerBlock::ParameterChange> (WorkerBlock::parameterCapacity);
    std::mutex listenerLock;
    ParameterListener listener;               // listenerLock
    std::chrono::steady_clock::time_point pendingSince;

    std::mutex callLock;
    std::mutex replyLock;
    std::condition_variable replyArrived;
    std::optional<juce::MemoryBlock> pendingReply;

    std::mutex pidLock;                       // around reaping and killing, so a reaped pid is never killed
    bool reaped = false;                      // pidLock
    // hung: killed for not answering; gone: the channel closed (the worker ended); failed: gone, reaped and
    // failureState complete. Processing stops at the first of them.
    std::atomic<bool> failed { false }, hung { false }, gone { false }, closing { false }, readerDone { false };
    bool doomed() const { return hung || gone || failed; }
    mutable std::mutex failureLock;
    Failure failureState;                     // failureLock
    std::function<void()> failureCallback;    // message thread
    std::function<void()> editorClosed;       // message thread
    std::shared_ptr<int> alive = std::make_shared<int> (0);
    std::thread reader;

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessInstance)
};
