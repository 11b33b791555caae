/*
 * Runs a plug-in in a worker process and gives the caller the same calls as if it were local.
 * Plain calls go as messages over a channel, one at a time, and a reader thread hands their
 * replies back to the waiting caller. Audio takes another path: samples, events and parameter
 * changes are written to a shared memory block, and the requested and finished counters, waited on
 * with futexes, say whose turn it is. The reader thread is also where the worker's end is noticed,
 * the process reaped and the failure published. A worker that misses its deadline is killed,
 * except for a late live block, which first only gives silence. Audio can be exchanged only after
 * load has set up the block.
 */
#include "OutOfProcessInstance.h"
#include "PluginWorker.h"
#include "platform/Futex.h"
#include "platform/ThreadScheduling.h"
#include "platform/WorkerProcess.h"
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <unistd.h>

namespace
{
// Both limits are fetched once and kept in a static, so each stays the same for the life of this
// process.
int callTimeoutMs()  { static const int ms = WorkerProcess::limitMs ("VB_WORKER_CALL_TIMEOUT_MS", 60000); return ms; }
int blockTimeoutMs() { static const int ms = WorkerProcess::limitMs ("VB_WORKER_BLOCK_TIMEOUT_MS", 30000); return ms; }
// The destructor polls in steps of 5 ms up to this bound, so closing a worker that does not quit
// costs about 1.5 s before it is killed.
constexpr int quitBoundMs = 1500;
constexpr auto quitWaitLimit = std::chrono::seconds (2);
constexpr auto liveHangLimit = std::chrono::seconds (1);
}

// Shared by all instances, and nothing here sets it back to false.
std::atomic<bool> OutOfProcessInstance::quitting { false };

// Shortens waits in every instance. A message call works out its deadline anew every 100 ms and so
// notices a quit while waiting; a block's wait already begun keeps the deadline it was given.
void OutOfProcessInstance::stopWaiting()
{
    quitting = true;
}

// The limit counts from start, not from now. A call with a 60 s limit that has waited 3 s when the
// quit comes gets start + 2 s, which is already past, so it ends at its next look. The minimum
// leaves shorter limits, such as a live block's few milliseconds, as they are.
std::chrono::steady_clock::time_point OutOfProcessInstance::deadlineFor (std::chrono::steady_clock::time_point start,
                                                                         long timeoutMicros)
{
    const auto limit = std::chrono::microseconds (timeoutMicros);
    return start + (quitting ? std::min<std::chrono::microseconds> (limit, quitWaitLimit) : limit);
}

// Returns null on failure, with error saying why; the half-made instance is then destroyed, which
// also ends its worker. failure is filled in only when the load call itself failed because the
// worker died or hung. A plug-in that the worker reports as not loaded leaves it untouched.
std::unique_ptr<OutOfProcessInstance> OutOfProcessInstance::load (const juce::PluginDescription& description,
                                                                  juce::String& error, Failure& failure)
{
    std::unique_ptr<OutOfProcessInstance> made (new OutOfProcessInstance());
    if (! made->start (error))
        return nullptr;

    // Room for the plug-in's channels is not known before it loads: the area is sized for the most a
    // VST3 plug-in can have that we would process (pages are only backed once used).
    const uint32_t channelCapacity = 1024;
    made->shared = SharedMemory::create (WorkerBlock::bytesFor (channelCapacity, frameCapacity), "vellumark-block");
    if (made->shared == nullptr)
    {
        error = "Could not make the plug-in's shared memory";
        return nullptr;
    }
    made->block = static_cast<WorkerBlock*> (made->shared->data());
    made->block->channelCapacity = channelCapacity;
    made->block->frameCapacity = frameCapacity;

    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeString (description.createXml()->toString());
    }

    // The shared memory's descriptor travels with the load request, so the worker can map the same
    // pages before any audio is exchanged.
    if (! made->call (WorkerMessage::Kind::load, request, answer, callTimeoutMs(), made->shared->fd()))
    {
        failure = made->failure();
        error = description.name + " " + failure.reason + " while loading";
        return nullptr;
    }

    // The fields must be read in the order in which the worker writes them. The success flag and
    // the error text come first and are the only ones read after a refusal.
    juce::MemoryInputStream in (answer, false);
    const bool ok = in.readBool();
    error = in.readString();
    if (! ok)
        return nullptr;

    made->name = in.readString();
    made->editor = in.readBool();
    // Kept within 2 to 1024: a plug-in reporting 1 channel is given 2, and none can ask for more
    // than the shared block was sized for.
    made->channels = juce::jlimit (2, (int) channelCapacity, in.readInt());
    // The exhaustion check ends the loop when the announced count is larger than the data that
    // came with it.
    for (int n = in.readInt(); n > 0 && ! in.isExhausted(); --n)
        made->parameterIds.push_back ((juce::uint32) in.readInt());
    // setParameterForProcessing looks ids up by binary search, which needs them sorted. The
    // plug-in's own parameter order is lost here.
    std::sort (made->parameterIds.begin(), made->parameterIds.end());
    return made;
}

// Makes the channel, then the process, then the reader thread. On failure no thread is started,
// which is how the destructor knows that there is nothing to stop.
bool OutOfProcessInstance::start (juce::String& error)
{
    int ours = -1, theirs = -1;
    if (! FdChannel::makePair (ours, theirs))
    {
        error = "Could not start the plug-in's process";
        return false;
    }
    channel = std::make_unique<FdChannel> (ours);
    // The worker inherits their end, and our copy is closed right after. Were it left open here,
    // the channel would not close with the worker's exit and the reader would go on waiting.
    pid = WorkerProcess::start ({ PluginWorker::modeArgument, std::to_string (::getpid()) }, theirs);
    ::close (theirs);
    if (pid <= 0)
    {
        error = "Could not start the plug-in's process";
        // There is no process to signal. Marking it reaped keeps killHung from calling kill with a
        // pid of 0 or -1, which would reach a whole group of processes.
        reaped = true;
        readerDone = true;
        return false;
    }

    // Started last, because the reader uses both the channel and the pid.
    reader = std::thread ([this] { readMessages(); });
    return true;
}

// Asks the worker to quit, waits for a bounded time, kills it if need be, then joins the reader.
// It can block its caller for the quit bound plus the time the reaping takes.
OutOfProcessInstance::~OutOfProcessInstance()
{
    // Set before anything else, so the reader takes the channel's end for a wanted one: no failure
    // is recorded and no failure callback is posted.
    closing = true;
    if (! reader.joinable())
        return;

    if (! failed)
    {
        // Sent straight on the channel rather than through call, as no reply is awaited and a call
        // in progress must not hold this up.
        WorkerMessage quit;
        quit.kind = WorkerMessage::Kind::quit;
        const auto bytes = quit.encode();
        channel->send (bytes.data(), bytes.size());

        // The worker closes the channel as it exits, and the reader reaps it; one that takes too long is killed.
        for (int waited = 0; ! readerDone && waited < quitBoundMs; waited += 5)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if (! readerDone)
        {
            // Under the lock reaped cannot change between the test and the kill. Once a process is
            // reaped, the system may give its pid to another one.
            const std::lock_guard<std::mutex> guard (pidLock);
            if (! reaped)
                ::kill (pid, SIGKILL);
        }
    }
    // Ends a receive that is still blocked, so the join can return. After the join no thread of
    // this instance touches its members any more.
    channel->shutDown();
    reader.join();
}

//==============================================================================
void OutOfProcessInstance::readMessages()
{
    // Runs on the reader thread until the channel ends or a frame cannot be decoded. Both count as
    // the end of the worker, which workerGone then reaps.
    std::vector<uint8_t> frame;
    for (;;)
    {
        int fd = -1;
        WorkerMessage message;
        if (channel->receive (frame, fd) != FdChannel::Received::frame)
            break;
        // No message from the worker is expected to carry a descriptor; one that came and was kept
        // open would leak.
        if (fd >= 0)
            ::close (fd);
        if (! WorkerMessage::decode (frame, message))
            break;

        if (message.kind == WorkerMessage::Kind::reply)
        {
            // One slot is enough, since callLock lets only one call wait at a time.
            const std::lock_guard<std::mutex> guard (replyLock);
            pendingReply = std::move (message.payload);
            replyArrived.notify_all();
        }
        else if (message.kind == WorkerMessage::Kind::parameterEvent)
        {
            juce::MemoryInputStream in (message.payload, false);
            ParameterEvent event;
            // The number comes from another process, so it is clamped to the enum's range before
            // the cast: a kind of 99 becomes listChanged, the last one.
            const auto kind = in.readInt();
            event.kind = (ParameterEvent::Kind) juce::jlimit (0, (int) ParameterEvent::Kind::listChanged, kind);
            event.id = (juce::uint32) in.readInt();
            event.value = in.readFloat();
            // The listener runs on the reader thread with the lock held. It must not replace the
            // listener, which would lock the same mutex again, nor make a call that waits for a
            // reply, since only this thread can deliver one.
            const std::lock_guard<std::mutex> guard (listenerLock);
            if (listener)
                listener (event);
        }
        else if (message.kind == WorkerMessage::Kind::editorClosed)
        {
            // The callback belongs to the message thread. By the time the message runs the
            // instance may have been destroyed, so the weak token is tested before any member is
            // touched.
            juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (alive)]
            {
                if (! token.expired() && editorClosed)
                    editorClosed();
            });
        }
    }

    // Set before the reaping, which can take 2 s or more; failed follows only once the exit status
    // is known.
    if (! closing)
        gone = true;
    workerGone();
    // Comes last, because the destructor takes it as the sign that the worker has been reaped and
    // no kill is needed.
    readerDone = true;
}

void OutOfProcessInstance::workerGone()
{
    // The channel closed: the worker exited or was killed. It is reaped here, and nowhere else.
    int status = 0;
    // Polls every 5 ms and lets go of pidLock between tries, so killHung and the destructor can
    // still signal the process. After 2000 ms, 400 sleeps, the process is killed and reaped at
    // once.
    bool exited = false;
    for (int waited = 0; ! exited; waited += 5)
    {
        {
            const std::lock_guard<std::mutex> guard (pidLock);
            exited = WorkerProcess::waitForExit (pid, 0, status);
            if (! exited && waited >= 2000)
            {
                status = WorkerProcess::killAndReap (pid);   // closed its end but lingers
                exited = true;
            }
            // Changed under the same lock as the wait itself, so nobody holding the lock can
            // signal a pid that has already been given back.
            reaped = exited;
        }
        if (! exited)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    if (closing)
        return;

    {
        // Reason and cause are stored before failed is set, so whoever sees failed also finds the
        // full failure. hung tells a worker we killed for being late from one that died by itself.
        const std::lock_guard<std::mutex> guard (failureLock);
        failureState.reason = hung ? "stopped responding" : "crashed";
        failureState.cause = WorkerProcess::describe (status);
    }
    failed = true;
    {
        // A caller tests its condition while holding replyLock. Taking the lock here means failed
        // cannot slip in between that test and the sleep, where the wake-up would be missed.
        const std::lock_guard<std::mutex> guard (replyLock);
        replyArrived.notify_all();
    }

    // The exchange empties the member before the callback runs, so it runs at most once and may
    // even destroy this instance.
    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (alive)]
    {
        if (! token.expired() && failureCallback)
            std::exchange (failureCallback, nullptr)();
    });
}

// Only sends the kill and does not reap. The worker's death closes the channel, and the reader
// does the rest. hung goes first, so that the reader finds it when it words the failure.
void OutOfProcessInstance::killHung()
{
    // From the audio thread too: no waiting for the lock, the next block tries again.
    hung = true;
    std::unique_lock<std::mutex> guard (pidLock, std::try_to_lock);
    if (guard.owns_lock() && ! reaped)
        ::kill (pid, SIGKILL);
}

// Empty while the worker is well. Between the first sign of trouble and the reaping the reason is
// already given, but the cause is still empty.
PluginInstance::Failure OutOfProcessInstance::failure() const
{
    if (! doomed())
        return {};

    // Known as soon as processing stops; the cause (the signal) once the worker is reaped.
    const std::lock_guard<std::mutex> guard (failureLock);
    auto known = failureState;
    if (known.reason.isEmpty())
        known.reason = hung ? "stopped responding" : "crashed";
    return known;
}

// Set without a lock and read by the message that workerGone posts, so it must be set on the
// message thread. A callback set after that message has run is not called.
void OutOfProcessInstance::onFailure (std::function<void()> callback)
{
    failureCallback = std::move (callback);
}

// Sends one request and blocks until its reply, the worker's failure or the deadline. answer is
// written only when true is returned. It must not run on the reader thread, which delivers the
// reply.
bool OutOfProcessInstance::call (WorkerMessage::Kind kind, const juce::MemoryBlock& payload, juce::MemoryBlock& answer,
                                 int timeoutMs, int fd)
{
    const std::lock_guard<std::mutex> calls (callLock);
    if (failed)
        return false;

    {
        // Emptied before the send: an old reply would be taken for this call's, and clearing after
        // the send could throw away a quick answer.
        const std::lock_guard<std::mutex> guard (replyLock);
        pendingReply.reset();
    }

    const auto bytes = WorkerMessage::encode (kind, payload);
    const bool sent = channel->send (bytes.data(), bytes.size(), fd);

    std::unique_lock<std::mutex> guard (replyLock);
    // A failed send means the worker is gone: the reader is about to report it. The wait is sliced so a
    // quit that comes meanwhile shortens it.
    const auto start = std::chrono::steady_clock::now();
    // Also true on failure, so a wait that ends in time does not prove that a reply came;
    // pendingReply is tested again below.
    const auto answered = [this] { return pendingReply.has_value() || failed.load(); };
    bool inTime = false;
    for (;;)
    {
        // Worked out anew in each slice of at most 100 ms, because a quit moves it. A timeout of
        // 60000 ms becomes 60,000,000 microseconds; after a failed send 5 s is enough for the
        // reader to report the end.
        const auto deadline = deadlineFor (start, (sent ? timeoutMs : 5000) * 1000L);
        if ((inTime = replyArrived.wait_until (guard, std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (100)), answered))
            || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    // A worker that missed its deadline is not used again: it is killed, so its late answer cannot
    // pass for the next call's. The further wait of up to 5 s lets the reader publish the cause,
    // which the caller may ask for next.
    if (! inTime)
    {
        guard.unlock();
        killHung();
        guard.lock();
        replyArrived.wait_for (guard, std::chrono::seconds (5), [this] { return failed.load(); });
        return false;
    }

    if (! pendingReply)
        return false;
    answer = std::move (*pendingReply);
    pendingReply.reset();
    return true;
}

//==============================================================================
void OutOfProcessInstance::setState (const juce::MemoryBlock& state)
{
    // An empty state is not sent at all, so the plug-in keeps the one it has.
    juce::MemoryBlock answer;
    if (state.getSize() > 0)
        call (WorkerMessage::Kind::setState, state, answer, callTimeoutMs());
}

juce::MemoryBlock OutOfProcessInstance::getState()
{
    // Stays empty when the call fails, so a caller cannot tell a dead worker from a plug-in
    // without state by this result alone.
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::getState, {}, answer, callTimeoutMs());
    return answer;
}

bool OutOfProcessInstance::showEditor (std::function<void()> onClosed)
{
    juce::MemoryBlock answer;
    if (! call (WorkerMessage::Kind::showEditor, {}, answer, callTimeoutMs()) || answer.getSize() < 1)
        return false;

    // The answer's first byte says whether the editor is open. onClosed is kept only then, so a
    // refused editor leaves an earlier callback in place.
    const bool made = answer[0] != 0;
    if (made)
        editorClosed = std::move (onClosed);
    return made;
}

bool OutOfProcessInstance::hideEditor()
{
    juce::MemoryBlock answer;
    return call (WorkerMessage::Kind::hideEditor, {}, answer, callTimeoutMs()) && answer.getSize() > 0 && answer[0] != 0;
}

// The callback is dropped after the call, so an editorClosed message already queued on the message
// thread finds nothing to run.
void OutOfProcessInstance::closeEditor()
{
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::closeEditor, {}, answer, callTimeoutMs());
    editorClosed = nullptr;
}

void OutOfProcessInstance::prepare (const Setup& setup)
{
    // processChunk divides by this rate to get a live block's time limit, hence the fallback for 0
    // or less. The worker is still sent the rate as it was given.
    sampleRate = setup.sampleRate > 0.0 ? setup.sampleRate : 44100.0;
    offline = setup.offline;

    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeDouble (setup.sampleRate);
        out.writeInt (setup.maxBlockSize);
        out.writeBool (setup.offline);
        out.writeDouble (setup.bpm);
    }
    call (WorkerMessage::Kind::prepare, request, answer, callTimeoutMs());
    prepared = true;
}

int OutOfProcessInstance::getLatencySamples()
{
    juce::MemoryBlock answer;
    if (! call (WorkerMessage::Kind::latency, {}, answer, callTimeoutMs()))
        return 0;
    juce::MemoryInputStream in (answer, false);
    return juce::jmax (0, in.readInt());
}

// area is only borrowed, so the RenderArea must stay alive until this has returned.
void OutOfProcessInstance::release()
{
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::release, {}, answer, callTimeoutMs());   // the worker lets the render area go too
    offline = false;
    prepared = false;
    area = nullptr;
}

std::unique_ptr<RenderArea> OutOfProcessInstance::makeRenderArea (juce::int64 frames)
{
    // Null comes back to the caller if the second attempt fails as well.
    auto made = RenderArea::make (frames, true);
    return made != nullptr ? std::move (made) : RenderArea::make (frames, false);   // then the pass's audio is copied over
}

// area is cleared first and set only when the worker confirms the request. Until then, and after
// any failure, handOver finds no area and uses the shared block.
void OutOfProcessInstance::useRenderArea (RenderArea& renderArea)
{
    area = nullptr;
    if (renderArea.sharedDescriptor() < 0 || doomed())
        return;

    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt64 (renderArea.getNumFrames());
        out.writeInt64 (renderArea.getStride());
    }
    if (call (WorkerMessage::Kind::renderArea, request, answer, callTimeoutMs(), renderArea.sharedDescriptor())
        && juce::MemoryInputStream (answer, false).readBool())
        area = &renderArea;
}

void OutOfProcessInstance::reset()
{
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::reset, {}, answer, callTimeoutMs());
}

//==============================================================================
void OutOfProcessInstance::silence (float* const* channelData, int numChannels, int numFrames)
{
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::clear (channelData[c], numFrames);
}

// Cuts a long block into chunks that fit the shared memory: with room for C frames, 2C + 10 frames
// go as C, C and 10. Events keep their positions in the whole block, and handOver picks out each
// chunk's own.
void OutOfProcessInstance::process (float* const* channelData, int numChannels, int numFrames, juce::MidiBuffer& events)
{
    for (int offset = 0; offset < numFrames; offset += (int) frameCapacity)
        processChunk (channelData, numChannels, offset, juce::jmin ((int) frameCapacity, numFrames - offset), events);
}

// The longest run of whole blocks that fits. Were the capacity 1000 frames and the block 300, it
// would be 3 * 300 = 900. A block longer than the capacity still counts as one; a block length of
// 0 gives the full capacity.
int OutOfProcessInstance::runFrames (int blockFrames) const
{
    return blockFrames > 0 ? juce::jmax (1, (int) frameCapacity / blockFrames) * blockFrames : (int) frameCapacity;
}

// Hands out the shared block's own channels, so audio written there is recognised by sharedOffset
// and not copied. The array of pointers is reused by the next call. Null means that the block has
// too few channels.
float** OutOfProcessInstance::runBuffers (int numChannels)
{
    if (numChannels > (int) block->channelCapacity)
        return nullptr;
    sharedChannels.resize ((size_t) numChannels);
    for (int c = 0; c < numChannels; ++c)
        sharedChannels[(size_t) c] = block->channel (c);
    return sharedChannels.data();
}

void OutOfProcessInstance::processRun (float* const* channelData, int numChannels, int numFrames, int blockFrames,
                                       juce::MidiBuffer& events)
{
    forEachPartThatFits (events, numFrames, blockFrames, [&] (int offset, int frames)
    {
        processChunk (channelData, numChannels, offset, frames, events, blockFrames);
    });
}

// Hands one chunk over and waits for it. The pointers are kept on the stack, which spares the
// audio thread an allocation and is why the channel count is capped at 1024.
void OutOfProcessInstance::processChunk (float* const* channelData, int numChannels, int offset, int numFrames,
                                         const juce::MidiBuffer& events, int blockFrames)
{
    float* chunk[1024];
    const auto count = juce::jmin (numChannels, (int) block->channelCapacity, 1024);
    for (int c = 0; c < count; ++c)
        chunk[c] = channelData[c] + offset;

    if (! handOver (chunk, count, offset, numFrames, events, 0, blockFrames))
        return silence (chunk, count, numFrames);

    // Live, half the block's own length; offline, the render's bound.
    const auto limit = offline ? (long) blockTimeoutMs() * 1000L : (long) (numFrames * 500000.0 / sampleRate);
    // For 480 live frames at 48000 Hz the limit is 480 * 500000 / 48000 = 5000 microseconds, half
    // of the block's 10 ms. It counts from the moment of the hand-over, not from here.
    takeBack (chunk, count, numFrames, deadlineFor (pendingSince, limit));
}

// First half of a block whose worker runs while the caller does other things. finishProcess must
// follow with the same channels and length, since split and copiedFrom describe this block. A
// block too long for one hand-over is processed completely here, which leaves the second half
// nothing to do.
void OutOfProcessInstance::startProcess (float* const* channelData, int numChannels, int numFrames, juce::MidiBuffer& events)
{
    if (numFrames > (int) frameCapacity)
    {
        process (channelData, numChannels, numFrames, events);
        split = Split::done;
        return;
    }
    const auto count = juce::jmin (numChannels, (int) block->channelCapacity, 1024);
    split = handOver (channelData, count, 0, numFrames, events) ? Split::waiting : Split::silent;
}

// A block that was never handed over is silenced only here. After Split::done the audio is already
// in place and is left alone.
void OutOfProcessInstance::finishProcess (float* const* channelData, int numChannels, int numFrames,
                                          std::chrono::steady_clock::time_point deadline)
{
    const auto count = juce::jmin (numChannels, (int) block->channelCapacity, 1024);
    if (split == Split::waiting)
        takeBack (channelData, count, numFrames, deadline);
    else if (split == Split::silent)
        silence (channelData, count, numFrames);
    split = Split::none;
}

// Fills the shared block and passes it to the worker. While finished equals requestedBlocks the
// block belongs to this side; from the store to requested until the worker catches up it must not
// be written. False means that nothing was handed over.
bool OutOfProcessInstance::handOver (float* const* chunk, int count, int offset, int numFrames, const juce::MidiBuffer& events,
                                     uint32_t flags, int blockFrames)
{
    if (doomed())
        return false;

    // The worker is still on an earlier block (a live block it was late with): this one is silence.
    const auto now = std::chrono::steady_clock::now();
    if (block->finished.load (std::memory_order_acquire) != requestedBlocks)
    {
        // pendingSince is still the late block's start. A live worker is given 1 s in all before
        // it is killed. Returning here leaves the queued parameter changes in place for the next
        // block.
        if (now - pendingSince > (offline ? std::chrono::milliseconds (blockTimeoutMs()) : liveHangLimit))
            killHung();
        keptUp = false;
        return false;
    }

    block->numChannels = count;
    block->numFrames = numFrames;
    block->flags = flags;
    block->blockFrames = blockFrames;
    // Where this part starts within the caller's blocks: with blocks of 128 frames and an offset
    // of 300 it is 300 % 128 = 44, so the first boundary comes after 84 more frames.
    block->blockPhase = blockFrames > 0 ? offset % blockFrames : 0;
    const auto scheduling = keptUp ? ThreadScheduling::ofThisThreadOnce() : ThreadScheduling {};
    block->schedulingPolicy = scheduling.policy;
    block->schedulingPriority = scheduling.priority;
    block->parameterCount = pendingCount;
    std::memcpy (block->parameters(), pendingChanges.data(), pendingCount * sizeof (WorkerBlock::ParameterChange));
    pendingCount = 0;
    // Only events inside this chunk are taken, and moved to its start: with an offset of 512 and
    // 512 frames, an event at 600 is sent as 88, and one at 1024 is left for the next chunk.
    block->eventBytes = 0;
    for (const auto event : events)
        if (event.samplePosition >= offset && event.samplePosition < offset + numFrames)
            block->addEvent (event.samplePosition - offset, event.data, (uint16_t) event.numBytes);
    // A pass's kept channels lying in its render area and a run's other channels written in the shared
    // block itself (runBuffers) are processed where they are; anything else is copied in (and back).
    const auto areaOffset = area != nullptr ? area->offsetOf (chunk, count, numFrames) : (juce::int64) -1;
    const auto inArea = areaOffset >= 0 ? juce::jmin (count, RenderArea::numChannels) : 0;
    block->areaChannels = inArea;
    block->areaOffset = juce::jmax ((juce::int64) 0, areaOffset);
    const auto offsetInShared = sharedOffset (chunk, inArea, count, numFrames);
    // The first channel that has to be copied. If 2 of 6 channels lie in the area and the others
    // in unrelated buffers, it is 2 and channels 2 to 5 are copied. takeBack copies back from the
    // same index, so both must be given the same channels.
    copiedFrom = offsetInShared >= 0 ? count : inArea;
    block->audioOffset = juce::jmax (0, offsetInShared);
    for (int c = copiedFrom; c < count; ++c)
        std::memcpy (block->channel (c), chunk[c], (size_t) numFrames * sizeof (float));

    // All fields are written before this point: the release store makes them visible to a worker
    // that reads the counter with acquire. The wake-up has to follow the store, or the worker
    // could look and find nothing new.
    ++requestedBlocks;
    pendingSince = now;
    block->requested.store (requestedBlocks, std::memory_order_release);
    Futex::wakeAll (block->requested);
    return true;
}

// Waits for the block last handed over and fetches its audio, or silences the buffers when it is
// not done by the deadline.
void OutOfProcessInstance::takeBack (float* const* chunk, int count, int numFrames, std::chrono::steady_clock::time_point deadline)
{
    // Waits are sliced so a worker that died is noticed at once.
    const auto before = requestedBlocks - 1;
    while (block->finished.load (std::memory_order_acquire) == before)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || doomed())
            break;
        // The futex sleeps only while finished still holds the old number, so a block completed
        // just before this call is not missed. One sleep lasts 20 ms at most.
        Futex::wait (block->finished, before, juce::jmin ((long) left, 20000L));
    }

    // Read once more after the loop, so a block finished right at the deadline still counts.
    keptUp = block->finished.load (std::memory_order_acquire) == requestedBlocks;
    if (! keptUp)
    {
        // Offline a missed deadline ends the worker. Live, the block is only silenced, and the
        // next handOver decides whether the worker has been late for too long.
        if (offline && ! doomed())
            killHung();
        return silence (chunk, count, numFrames);
    }

    for (int c = copiedFrom; c < count; ++c)
        std::memcpy (chunk[c], block->channel (c), (size_t) numFrames * sizeof (float));
}

// Gives the frame offset at which all remaining channels lie inside the shared block, or -1 if
// they must be copied. Channels that each start at block->channel (c) + 256 give 256.
int OutOfProcessInstance::sharedOffset (float* const* chunk, int first, int count, int numFrames) const
{
    if (first >= count)
        return 0;
    // Reckoned with integers, since subtracting pointers into unrelated arrays is undefined in C++
    // and the caller's buffers may be anywhere.
    const auto offset = ((std::intptr_t) chunk[first] - (std::intptr_t) block->channel (first)) / (std::intptr_t) sizeof (float);
    if (offset < 0 || offset + numFrames > (std::intptr_t) block->frameCapacity)
        return -1;
    // The block carries a single audioOffset, so one channel lying elsewhere means that all of
    // them are copied.
    for (int c = first + 1; c < count; ++c)
        if (chunk[c] != block->channel (c) + offset)
            return -1;
    return (int) offset;
}

//==============================================================================
PluginInstance::ParameterValue OutOfProcessInstance::failedValue() const
{
    ParameterValue result;
    // Reads "Plugin crashed" or "Plugin stopped responding".
    result.error = "Plugin " + failure().reason;
    return result;
}

int OutOfProcessInstance::getParameterCount()
{
    juce::MemoryBlock answer;
    if (! call (WorkerMessage::Kind::parameterCount, {}, answer, callTimeoutMs()))
        return 0;
    juce::MemoryInputStream in (answer, false);
    return juce::jmax (0, in.readInt());
}

std::vector<PluginInstance::ParameterInfo> OutOfProcessInstance::getParameters (int start, int count)
{
    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt (start);
        out.writeInt (count);
    }
    std::vector<ParameterInfo> list;
    if (! call (WorkerMessage::Kind::parameters, request, answer, callTimeoutMs()))
        return list;

    juce::MemoryInputStream in (answer, false);
    // Never more than was asked for, whatever the answer claims: with a count of 10, an announced
    // 5000 becomes 10. This also bounds the reserve below.
    const auto n = juce::jlimit (0, juce::jmax (0, count), in.readInt());
    list.reserve ((size_t) n);
    for (int i = 0; i < n && ! in.isExhausted(); ++i)
        list.push_back (WorkerMessage::readParameter (in));
    return list;
}

// Shared by the two setters: a call that fails turns into a value carrying the failure's text, so
// callers need no check of their own.
PluginInstance::ParameterValue OutOfProcessInstance::valueCall (WorkerMessage::Kind kind, const juce::MemoryBlock& request)
{
    juce::MemoryBlock answer;
    if (! call (kind, request, answer, callTimeoutMs()))
        return failedValue();
    juce::MemoryInputStream in (answer, false);
    return WorkerMessage::readValue (in);
}

// Waits for the worker's reply and returns the resulting value. For changes made while processing,
// setParameterForProcessing queues them for the shared block instead.
PluginInstance::ParameterValue OutOfProcessInstance::setParameter (juce::uint32 id, float value)
{
    juce::MemoryBlock request;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt ((int) id);
        out.writeFloat (value);
    }
    return valueCall (WorkerMessage::Kind::setParameter, request);
}

PluginInstance::ParameterValue OutOfProcessInstance::setParameterText (juce::uint32 id, const juce::String& text)
{
    juce::MemoryBlock request;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt ((int) id);
        out.writeString (text);
    }
    return valueCall (WorkerMessage::Kind::setParameterText, request);
}

juce::String OutOfProcessInstance::getParameterText (juce::uint32 id, float value)
{
    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt ((int) id);
        out.writeFloat (value);
    }
    if (! call (WorkerMessage::Kind::parameterText, request, answer, callTimeoutMs()))
        return {};
    juce::MemoryInputStream in (answer, false);
    return in.readString();
}

void OutOfProcessInstance::setParameterListener (ParameterListener newListener)
{
    // The worker always sends its plug-in's events; without a listener the reader drops them.
    const std::lock_guard<std::mutex> guard (listenerLock);
    listener = std::move (newListener);
}

// Queues a change that travels with the next block handed over. The result says whether the
// plug-in has such a parameter, not whether the value was used.
bool OutOfProcessInstance::setParameterForProcessing (juce::uint32 id, float value)
{
    if (! std::binary_search (parameterIds.begin(), parameterIds.end(), id))
        return false;
    // NaN or infinity is dropped but still reported as true, since the id is known. It has to be
    // caught before the clamp, as NaN compares false with both limits.
    if (! std::isfinite (value))
        return true;

    value = juce::jlimit (0.0f, 1.0f, value);
    // Changes come in the order of their pieces: only the last ones can belong to this piece.
    for (auto i = pendingCount; i > 0 && pendingChanges[i - 1].offset == pieceOffset; --i)
        if (pendingChanges[i - 1].id == id)
        {
            pendingChanges[i - 1].value = value;   // a later set for the same piece wins, as in the plug-in
            return true;
        }

    if (pendingCount == WorkerBlock::parameterCapacity)
        makeRoomForChange();
    // pieceOffset is read only now because makeRoomForChange may have set it back to 0. Outside
    // processPieces it is 0 too, so the change applies from the start of the next block.
    pendingChanges[pendingCount++] = { id, value, (int32_t) pieceOffset };
    return true;
}

void OutOfProcessInstance::makeRoomForChange()
{
    // Only inside processPieces, past the start of the current part, is there audio that can go
    // ahead. With the part at frame 0 and the piece at 256, frames 0 to 255 are processed with the
    // changes before 256; the part then starts at 256, and the piece's own changes move from 256
    // to 0.
    if (pieceBlock != nullptr && pieceOffset > 0)
    {
        // The part of the block before this piece goes now, with the changes before it; this piece's
        // changes (the last ones: changes come in the order of their pieces) stay, from the new part's start.
        uint32_t first = 0;
        while (first < pendingCount && pendingChanges[first].offset < pieceOffset)
            ++first;
        const auto kept = pendingCount - first;
        std::memcpy (carried.data(), pendingChanges.data() + first, kept * sizeof (WorkerBlock::ParameterChange));
        // handOver sends the first pendingCount changes, so lowering the count holds this piece's
        // own back.
        pendingCount = first;
        processChunk (pieceBlock, pieceChannels, partStart, pieceOffset, *pieceEvents, pieceBlockFrames);

        partStart += pieceOffset;
        pieceOffset = 0;
        for (uint32_t i = 0; i < kept; ++i)
            pendingChanges[i] = { carried[i].id, carried[i].value, 0 };
        pendingCount = kept;
    }

    // More changes at one frame than a block carries: they all belong before the audio still to come.
    if (pendingCount == WorkerBlock::parameterCapacity)
        sendChangesBlock (0);
}

// Tells how many frames from from on can go in one hand-over without overfilling the event space.
// If the event that overflows is at 300 and blocks have 128 frames, 300 / 128 = 2 whole blocks,
// 256 frames, go. If it is at 100, no whole block precedes it, so the block of 128 goes anyway.
int OutOfProcessInstance::framesThatFit (const juce::MidiBuffer& events, int from, int frames, int blockFrames)
{
    size_t eventBytes = 0;
    for (auto it = events.findNextSamplePosition (from); it != events.cend(); ++it)
    {
        const auto event = *it;
        if (event.samplePosition >= from + frames)
            break;
        eventBytes += WorkerBlock::eventHeaderBytes + (size_t) event.numBytes;
        if (eventBytes > WorkerBlock::eventCapacity)
        {
            // The part ends before the block this event lies in; one block always goes, whatever it holds
            // (what does not fit is dropped, as for a single block).
            const auto wholeBlocks = blockFrames > 0 ? (event.samplePosition - from) / blockFrames * blockFrames : 0;
            return wholeBlocks > 0 ? wholeBlocks : juce::jmin (frames, juce::jmax (1, blockFrames));
        }
    }
    return frames;
}

bool OutOfProcessInstance::processInPieces (float* const* channelData, int numChannels, int numFrames, int blockFrames,
                                            juce::MidiBuffer& events, Pieces& pieces)
{
    // Too long for one hand-over: nothing has been touched and no piece asked for, so the caller
    // can still process the block another way.
    if (numFrames > (int) frameCapacity)
        return false;

    const auto count = juce::jmin (numChannels, (int) block->channelCapacity, 1024);
    forEachPartThatFits (events, numFrames, blockFrames, [&] (int offset, int frames)
    {
        processPieces (channelData, count, offset, frames, blockFrames, events, pieces);
    });
    return true;
}

// Walks through the pieces first and processes the audio afterwards. While pieces.next runs,
// setParameterForProcessing stamps each change with the piece's offset, and makeRoomForChange uses
// the members set here to send a part early.
void OutOfProcessInstance::processPieces (float* const* channelData, int count, int offset, int frames, int blockFrames,
                                          juce::MidiBuffer& events, Pieces& pieces)
{
    pieceBlock = channelData;
    pieceChannels = count;
    pieceEvents = &events;
    pieceBlockFrames = blockFrames;
    partStart = offset;
    for (int at = offset; at < offset + frames;)
    {
        // Relative to partStart, which makeRoomForChange may have moved: at frame 384, with the
        // part now starting at 256, the offset is 128.
        pieceOffset = at - partStart;
        // At least one frame forward, so a piece of length 0 cannot keep the loop from ending.
        at += juce::jmax (1, pieces.next (at));
    }
    // Reset before the last chunk, so a change queued later counts from the start of the next
    // block and does not refer to these buffers.
    pieceBlock = nullptr;
    pieceOffset = 0;

    // Only what has not gone yet: if 256 of 1024 frames were sent early, the remaining 768 go
    // here.
    processChunk (channelData, count, partStart, offset + frames - partStart, events, blockFrames);
}

void OutOfProcessInstance::flushParameters()
{
    if (doomed())
        return;
    // Once prepared, the queued changes go through the shared block, in a block without audio
    // whose flag asks for the flush.
    if (prepared)
        return sendChangesBlock (WorkerBlock::flushAfterChanges);

    // Unprepared, the plug-in is prepared for the flush on the worker's message thread, as here.
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::flushParameters, {}, answer, callTimeoutMs());
}

// Sends the queued changes in a block of 0 frames and 0 channels and waits until the worker has
// taken them.
void OutOfProcessInstance::sendChangesBlock (uint32_t flags)
{
    // A live block the worker was late with is let finish first (its output is then dropped).
    const auto waitUntil = std::chrono::steady_clock::now() + liveHangLimit;
    // Waits 1 s at most. If the late block is still not finished then, handOver refuses and the
    // changes stay queued.
    for (;;)
    {
        const auto done = block->finished.load (std::memory_order_acquire);
        if (done == requestedBlocks || doomed() || std::chrono::steady_clock::now() >= waitUntil)
            break;
        Futex::wait (block->finished, done, 20000L);
    }

    const juce::MidiBuffer none;
    if (! handOver (nullptr, 0, 0, 0, none, flags))
        return;
    // Bounded by the render's block limit even when live, as half the length of a block of 0
    // frames would be no time at all.
    takeBack (nullptr, 0, 0, deadlineFor (pendingSince, (long) blockTimeoutMs() * 1000L));
}

//==============================================================================
PluginInstance::Programs OutOfProcessInstance::getPrograms()
{
    // Returned as it is when the call fails, with no names in it.
    Programs programs;
    juce::MemoryBlock answer;
    if (! call (WorkerMessage::Kind::programs, {}, answer, callTimeoutMs()))
        return programs;
    juce::MemoryInputStream in (answer, false);
    programs.current = in.readInt();
    for (int n = in.readInt(); n > 0 && ! in.isExhausted(); --n)
        programs.names.add (in.readString());
    return programs;
}

// False both when the worker says no and when it could not be asked.
bool OutOfProcessInstance::setProgram (int index)
{
    juce::MemoryBlock request, answer;
    {
        juce::MemoryOutputStream out (request, false);
        out.writeInt (index);
    }
    if (! call (WorkerMessage::Kind::setProgram, request, answer, callTimeoutMs()))
        return false;
    juce::MemoryInputStream in (answer, false);
    return in.readBool();
}

juce::MemoryBlock OutOfProcessInstance::getPresetFile()
{
    juce::MemoryBlock answer;
    call (WorkerMessage::Kind::getPreset, {}, answer, callTimeoutMs());
    return answer;
}

juce::String OutOfProcessInstance::setPresetFile (const juce::MemoryBlock& file)
{
    juce::MemoryBlock answer;
    // A dead worker's failure comes back in the same string as the worker's own answer, for
    // example "Plugin crashed".
    if (! call (WorkerMessage::Kind::setPreset, file, answer, callTimeoutMs()))
        return failedValue().error;
    juce::MemoryInputStream in (answer, false);
    return in.readString();
}
