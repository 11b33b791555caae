/*
 * Runs a plug-in in a process of its own: control frames are read on one thread, handled on the
 * message thread, and audio is processed on a third. handle() reads a request's fields in a fixed
 * order and sends one reply once the work is done. A load builds the instance and its channel
 * tables and publishes the shared block last, which lets processBlocks() begin. From then on audio
 * is handed over through the counters requested and finished, not the channel, and processLock
 * keeps a block and a state-changing request from overlapping. Leaving the dispatch loop destroys
 * the worker, which stops processing before the instance goes.
 */
#include "PluginWorker.h"
#include "PluginCalls.h"
#include "platform/CrashSignals.h"
#include "platform/Futex.h"
#include "platform/ThreadScheduling.h"
#include "platform/Utf8Locale.h"
#include "platform/WorkerProcess.h"
#include <cstring>
#include <limits>
#include <unistd.h>

bool PluginWorker::isWorkerCommand (int argc, char** argv)
{
    // At least three arguments, because run() reads the parent's process id from argv[2] without
    // checking again.
    return argc >= 3 && std::strcmp (argv[1], modeArgument) == 0;
}

int PluginWorker::run (int argc, char** argv)
{
    WorkerProcess::dieWithParent ((pid_t) std::atoi (argv[2]));
    CrashSignals::dieBySignalOnFault();   // the bridge names the plug-in's crash by its signal
    (void) argc;
    Utf8Locale::install();   // the editor window's title, as in the bridge

    const juce::ScopedJuceInitialiser_GUI juce;
    {
        // The inner scope destroys the worker, and with it the plug-in, while JUCE is still
        // initialised.
        PluginWorker worker;
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
    return 0;
}

PluginWorker::PluginWorker() : channel (WorkerProcess::channelDescriptor)
{
    formats.addFormat (new juce::VST3PluginFormat());
    midi.ensureSize (8192);
    pieceMidi.ensureSize (8192);
    // Started last: both threads use members at once, so everything they touch must already be
    // built.
    controlThread = std::thread ([this] { readControl(); });
    processThread = std::thread ([this] { processBlocks(); });
}

PluginWorker::~PluginWorker()
{
    // Set before the join, since processBlocks() leaves its loop only when it sees this flag. The
    // instance is destroyed after the join, so no process call can still be running in it.
    quitting = true;
    processThread.join();
    {
        const std::lock_guard<std::mutex> guard (processLock);
        instance.reset();
    }
    // The control thread may sit in a read: the process ends without waiting for it.
    controlThread.detach();
}

void PluginWorker::readControl()
{
    std::vector<uint8_t> frame;
    for (;;)
    {
        int fd = -1;
        WorkerMessage message;
        // A frame that does not decode ends the process just like a closed channel. _exit runs no
        // destructors or exit handlers, so a plug-in hanging in its own clean-up cannot keep the
        // process alive.
        if (channel.receive (frame, fd) != FdChannel::Received::frame || ! WorkerMessage::decode (frame, message))
            ::_exit (0);   // the bridge is gone: nothing of ours is worth a plug-in's clean-up

        if (message.kind == WorkerMessage::Kind::ping)
        {
            // Answered on this thread, so a ping gets its empty reply even while the message
            // thread is held up in a slow plug-in call.
            reply ({});
            continue;
        }
        if (message.kind == WorkerMessage::Kind::quit)
        {
            // Posted like any other request, so those received before it are handled first.
            // Nothing is read from the channel after it.
            juce::MessageManager::callAsync ([this] { quit(); });
            return;
        }
        // The message and descriptor are captured by value, because this loop has moved on to the
        // next frame by the time handle() runs.
        juce::MessageManager::callAsync ([this, message, fd] { handle (message, fd); });
    }
}

void PluginWorker::quit()
{
    quitting = true;
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void PluginWorker::reply (const juce::MemoryBlock& payload)
{
    const auto bytes = WorkerMessage::encode (WorkerMessage::Kind::reply, payload);
    channel.send (bytes.data(), bytes.size());
}

void PluginWorker::handle (const WorkerMessage& request, int fd)
{
    using Kind = WorkerMessage::Kind;
    // Reads the payload in place without copying it, so request must outlive the stream.
    juce::MemoryInputStream in (request.payload, false);
    juce::MemoryBlock answer;
    juce::MemoryOutputStream out (answer, false);

    if (request.kind == Kind::load)
    {
        const auto xml = juce::parseXML (in.readString());
        auto area = SharedMemory::adopt (fd);
        juce::PluginDescription description;
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> made;
        if (area == nullptr || xml == nullptr || ! description.loadFromXml (*xml))
            error = "The plug-in worker got a malformed load request";
        else if (instance == nullptr)
            made = PluginCalls::createInstance (formats, description, error);

        // The reply starts with the success flag and the error text; the name, editor flag,
        // channel count and parameter ids follow only on success. A load that arrives when an
        // instance exists creates nothing and answers false.
        out.writeBool (made != nullptr);
        out.writeString (error);
        if (made != nullptr)
        {
            instance = std::make_unique<InProcessInstance> (std::move (made));
            shared = std::move (area);
            auto* shape = static_cast<WorkerBlock*> (shared->data());
            for (uint32_t c = 0; c < shape->channelCapacity; ++c)
                channelPointers.push_back (shape->channel ((int) c));
            // Sized once here to the block's channel capacity, so the processing thread can index
            // them without ever growing them.
            piecePointers.resize (channelPointers.size());
            blockPointers.resize (channelPointers.size());
            // Must come after the instance and pointer tables are in place: processBlocks() takes
            // a non-null block as its sign to start, and the atomic store makes those earlier
            // writes visible to it.
            block = shape;
            out.writeString (instance->getName());
            out.writeBool (instance->hasEditor());
            out.writeInt (instance->bufferChannels());
            out.writeInt ((int) instance->parameterIds().size());
            for (const auto id : instance->parameterIds())
                out.writeInt ((int) id);
            instance->setParameterListener ([this] (const PluginInstance::ParameterEvent& event) { sendEvent (event); });
        }
    }
    else if (instance == nullptr)
    {
        // Only a load may come before the instance exists; anything else is answered empty.
        if (fd >= 0)
            ::close (fd);
    }
    else switch (request.kind)
    {
        case Kind::setState:
        {
            const std::lock_guard<std::mutex> guard (processLock);
            instance->setState (request.payload);
            break;
        }
        case Kind::getState:
            reply (instance->getState());   // the bytes themselves, not through out (which would trim them)
            return;
        case Kind::showEditor:
            // The callback runs later, when the window is closed, and sends a message of its own
            // kind that answers no request. The bool written here is the reply to showEditor
            // itself.
            out.writeBool (instance->showEditor ([this]
            {
                WorkerMessage closed;
                closed.kind = WorkerMessage::Kind::editorClosed;
                const auto bytes = closed.encode();
                channel.send (bytes.data(), bytes.size());
            }));
            break;
        case Kind::hideEditor:
            out.writeBool (instance->hideEditor());
            break;
        case Kind::closeEditor:
            instance->closeEditor();
            break;
        case Kind::prepare:
        {
            PluginInstance::Setup setup;
            setup.sampleRate = in.readDouble();
            setup.maxBlockSize = in.readInt();
            setup.offline = in.readBool();
            setup.bpm = in.readDouble();
            // Taken only once the fields are read, so a block is held off no longer than the
            // plug-in's own work takes. The latency is read after prepare, which may change it.
            const std::lock_guard<std::mutex> guard (processLock);
            instance->prepare (setup);
            out.writeInt (instance->getLatencySamples());
            break;
        }
        case Kind::latency:
            out.writeInt (instance->getLatencySamples());
            break;
        case Kind::release:
        {
            const std::lock_guard<std::mutex> guard (processLock);
            instance->release();
            renderArea.reset();
            break;
        }
        case Kind::renderArea:
        {
            const auto frames = in.readInt64();
            const auto stride = in.readInt64();
            auto mapped = SharedMemory::adopt (fd);
            fd = -1;
            // Dividing the mapped size avoids multiplying an unchecked stride, which could
            // overflow. With 802816 bytes, 802816 / 4 / 2 gives 100352 floats per channel, so a
            // stride up to 100352 fits. A stride of at least frames keeps the channels from
            // overlapping.
            const auto fits = mapped != nullptr && frames >= 0 && stride >= frames
                              && mapped->size() / sizeof (float) / RenderArea::numChannels >= (size_t) stride;
            const std::lock_guard<std::mutex> guard (processLock);
            // An area that does not fit also drops the one held before, and the reply says false.
            // The pointer, frames and stride change together under the lock, so a block never sees
            // a mixture.
            renderArea = fits ? std::move (mapped) : nullptr;
            areaFrames = frames;
            areaStride = stride;
            out.writeBool (renderArea != nullptr);
            break;
        }
        case Kind::reset:
        {
            const std::lock_guard<std::mutex> guard (processLock);
            instance->reset();
            break;
        }
        case Kind::parameterCount:
            out.writeInt (instance->getParameterCount());
            break;
        case Kind::parameters:
        {
            const int start = in.readInt();
            const int count = in.readInt();
            const auto list = instance->getParameters (start, count);
            out.writeInt ((int) list.size());
            for (const auto& info : list)
                WorkerMessage::writeParameter (out, info);
            break;
        }
        case Kind::setParameter:
        {
            // Read in a statement of its own: the evaluation order of call arguments is
            // unspecified, and the id must leave the stream before the value.
            const auto id = (juce::uint32) in.readInt();
            WorkerMessage::writeValue (out, instance->setParameter (id, in.readFloat()));
            break;
        }
        case Kind::setParameterText:
        {
            const auto id = (juce::uint32) in.readInt();
            WorkerMessage::writeValue (out, instance->setParameterText (id, in.readString()));
            break;
        }
        case Kind::parameterText:
        {
            const auto id = (juce::uint32) in.readInt();
            out.writeString (instance->getParameterText (id, in.readFloat()));
            break;
        }
        case Kind::programs:
        {
            const auto programs = instance->getPrograms();
            out.writeInt (programs.current);
            out.writeInt (programs.names.size());
            for (const auto& name : programs.names)
                out.writeString (name);
            break;
        }
        case Kind::setProgram:
            out.writeBool (instance->setProgram (in.readInt()));
            break;
        case Kind::getPreset:
            reply (instance->getPresetFile());   // the bytes themselves, as for getState
            return;
        case Kind::setPreset:
        {
            const std::lock_guard<std::mutex> guard (processLock);
            out.writeString (instance->setPresetFile (request.payload));
            break;
        }
        case Kind::flushParameters:
        {
            const std::lock_guard<std::mutex> guard (processLock);
            instance->flushParameters();
            break;
        }
        // Kinds not handled above still get an empty reply.
        default:
            break;
    }

    // Trims answer to the bytes written; the stream may have allocated more while growing.
    out.flush();
    reply (answer);
}

void PluginWorker::sendEvent (const PluginInstance::ParameterEvent& event)
{
    // From whichever thread the plug-in reports on; the channel keeps frames whole.
    WorkerMessage message;
    message.kind = WorkerMessage::Kind::parameterEvent;
    {
        // The stream's scope ends before encode(), because its destructor trims the payload to the
        // three fields written.
        juce::MemoryOutputStream out (message.payload, false);
        out.writeInt ((int) event.kind);
        out.writeInt ((int) event.id);
        out.writeFloat (event.value);
    }
    const auto bytes = message.encode();
    channel.send (bytes.data(), bytes.size());
}

void PluginWorker::processBlocks()
{
    // The number of the last request finished; a different value in requested means there is a new
    // block.
    uint32_t seen = 0;
    auto scheduling = ThreadScheduling::ofThisThread();
    while (! quitting)
    {
        auto* shared = block.load();
        if (shared == nullptr)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }

        // Sleeps only while requested still equals seen, so a request raised just before the call
        // is not missed. The wait may also end with nothing new, hence the comparison below.
        Futex::wait (shared->requested, seen, 100000);
        const auto requested = shared->requested.load (std::memory_order_acquire);
        if (requested == seen)
            continue;

        // At the scheduling of the bridge's thread that waits for this block; asked for once per change
        // (a refusal is not asked again until it changes).
        const ThreadScheduling handedBy { shared->schedulingPolicy, shared->schedulingPriority };
        if (handedBy != scheduling)
        {
            handedBy.applyToThisThread();
            scheduling = handedBy;
        }

        {
            const std::lock_guard<std::mutex> guard (processLock);
            // The sizes come from shared memory, so they are limited to its capacities before
            // being used as indices. With a frame capacity of 4096 and an audioOffset of 4000, at
            // most 96 frames are processed.
            const auto channels = juce::jlimit (0, (int) shared->channelCapacity, (int) shared->numChannels);
            const auto audioOffset = juce::jlimit (0, (int) shared->frameCapacity, (int) shared->audioOffset);
            auto frames = juce::jlimit (0, (int) shared->frameCapacity - audioOffset, (int) shared->numFrames);
            // The first channels may lie in the render area (a block that does not fit it is not processed, its changes still taken).
            const auto inArea = renderArea != nullptr ? juce::jlimit (0, juce::jmin (channels, RenderArea::numChannels), (int) shared->areaChannels) : 0;
            const auto areaOffset = shared->areaOffset;
            if (inArea > 0 && (areaOffset < 0 || areaOffset + frames > areaFrames))
                frames = 0;
            auto* const area = renderArea != nullptr ? static_cast<float*> (renderArea->data()) : nullptr;
            // With a stride of 100352 and an areaOffset of 512, channel 1 starts at float 100864
            // of the area. Channels from inArea on lie in the shared block instead.
            for (int c = 0; c < channels; ++c)
                blockPointers[(size_t) c] = c < inArea ? area + (size_t) c * (size_t) areaStride + areaOffset
                                                       : channelPointers[(size_t) c] + audioOffset;
            midi.clear();
            // An event outside the block is moved to its nearest frame rather than dropped: in 256
            // frames, offset 300 becomes 255. With no frames it lands at 0.
            shared->forEachEvent ([this, frames] (int32_t offset, const uint8_t* data, int size)
            {
                midi.addEvent (data, size, juce::jlimit (0, juce::jmax (0, frames - 1), (int) offset));
            });
            if (instance != nullptr)
                processShared (*shared, channels, frames);
        }

        // Reached even when nothing was processed, so the waiting side is always released. The
        // release store comes after the audio is written, so whoever reads finished with acquire
        // sees the whole result.
        seen = requested;
        shared->finished.store (requested, std::memory_order_release);
        Futex::wakeAll (shared->finished);
    }
}

void PluginWorker::processShared (WorkerBlock& shared, int channels, int frames)
{
    // The block in pieces at the frames its parameter changes start from; most blocks are one piece.
    const auto changes = juce::jmin (shared.parameterCount, WorkerBlock::parameterCapacity);
    const auto* parameters = shared.parameters();
    uint32_t next = 0;
    // Stops at the first change beyond frame, so it relies on the changes being sorted by offset.
    // next only moves forward, so each change is applied once.
    const auto applyUpTo = [&] (int frame)
    {
        for (; next < changes && parameters[next].offset <= frame; ++next)
            instance->setParameterForProcessing (parameters[next].id, parameters[next].value);
    };

    // An offline run is also cut into its blocks: the plug-in gets one call per block, as in the bridge.
    const int blockFrames = shared.blockFrames > 0 ? shared.blockFrames : frames;
    const int phase = shared.blockFrames > 0 ? juce::jlimit (0, blockFrames - 1, (int) shared.blockPhase) : 0;
    for (int start = 0; start < frames;)
    {
        applyUpTo (start);
        // phase is how far into a block this run begins. With blockFrames 256, phase 100 and 600
        // frames, the pieces end at 156, 412 and 600; a change at 200 adds a cut there.
        const int blockEnd = juce::jmin (frames, ((start + phase) / blockFrames + 1) * blockFrames - phase);
        // Changes up to start are already applied, so the next lies later. The lower limit of
        // start + 1 guarantees that the loop advances.
        const int end = next < changes ? juce::jlimit (start + 1, blockEnd, (int) parameters[next].offset) : blockEnd;
        if (start == 0 && end == frames)
        {
            instance->process (blockPointers.data(), channels, frames, midi);
        }
        else
        {
            for (int c = 0; c < channels; ++c)
                piecePointers[(size_t) c] = blockPointers[(size_t) c] + start;
            pieceMidi.clear();
            // Positions are counted from the piece's start: an event at 210 goes into the piece
            // 200 to 412 at 10. The pieces adjoin without overlapping, so no event is played
            // twice.
            for (const auto event : midi)
                if (event.samplePosition >= start && event.samplePosition < end)
                    pieceMidi.addEvent (event.data, event.numBytes, event.samplePosition - start);
            instance->process (piecePointers.data(), channels, end - start, pieceMidi);
        }
        start = end;
    }

    // Also applies changes placed at or past the last frame, and those of a block whose frames
    // were set to 0 because it did not fit the render area.
    applyUpTo (std::numeric_limits<int>::max());   // a block of no samples carries changes only
    if ((shared.flags & WorkerBlock::flushAfterChanges) != 0)
        instance->flushParameters();
}
