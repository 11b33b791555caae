#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

/*  The layout of the shared-memory area between the bridge and one plug-in worker, through which every
    processed block goes: a header with the wake-up words, the block's MIDI events, then the audio, one
    run of frameCapacity floats per channel. A block also carries the parameter changes that belong to it
    (an offline pass's automation, each from a frame on), which the worker hands to the plug-in as it
    processes the block in pieces at those frames, and may ask the worker to flush them into the processor with a block of no samples
    (flushParameters): neither costs a control message. An offline pass may send a run of several blocks
    at once (blockFrames), which the worker processes in calls of one block each, and keeps its first
    channels in a render area of its own that the worker maps too (areaChannels), so that a render's
    audio is processed where it lies.

    The bridge writes a block (channels, frames, events), raises requested by one and wakes it; the
    worker processes the block in place and sets finished to the same number and wakes that. Nothing
    else is ordered between them: the bridge touches the block only while finished == requested.
    The block also names the scheduling the worker is to process it at (schedulingPolicy).

    Threads: the bridge's processing thread (audio device or render worker) and the worker's processing
    thread, ordered by the two words as above.
*/
struct WorkerBlock
{
    std::atomic<uint32_t> requested;
    std::atomic<uint32_t> finished;
    uint32_t channelCapacity;
    uint32_t frameCapacity;
    int32_t numChannels;
    int32_t numFrames;
    uint32_t eventBytes;       // used bytes of events: entries of int32 offset, uint16 size, the bytes
    uint32_t flags;            // flushAfterChanges

    /** One parameter set to a normalised value from a frame of the block on (automation cut into pieces:
        the worker processes the block in pieces at those frames). In the order of their frames. */
    struct ParameterChange
    {
        uint32_t id;
        float value;
        int32_t offset;
    };
    /** Room for many automated blocks: every lane of a dense automation changes in each of a block's
        pieces (16 pieces of 32 frames), so 14 lanes make about 220 changes a block and a long run goes
        in parts of about 70 blocks (see OutOfProcessInstance::makeRoomForChange). */
    static constexpr uint32_t parameterCapacity = 16384;
    static constexpr uint32_t flushAfterChanges = 1;   // then a block of no samples (see PluginInstance::flushParameters)
    uint32_t parameterCount;
    int32_t blockFrames;       // above 0: an offline run, processed in calls of at most this many frames
    int32_t blockPhase;        // with blockFrames: how far into its first block the run's audio starts
    int32_t audioOffset;       // how many frames into each channel the block's audio starts
    // The scheduling (ThreadScheduling) of the bridge's thread that handed the block over, which the
    // worker's processing thread takes on for it where the system allows: a live block is worked on at
    // the audio device thread's realtime priority, an offline one at a render thread's normal one (and
    // a block after a late one at normal priority: see OutOfProcessInstance).
    int32_t schedulingPolicy;
    int32_t schedulingPriority;
    // An offline pass's kept channels lie in its render area (WorkerMessage renderArea), which both
    // processes map: the block's first areaChannels channels are the area's, areaOffset frames in, and
    // are processed there; the others lie in this block's own channels, audioOffset frames in.
    int32_t areaChannels;
    int32_t reserved;
    int64_t areaOffset;

    static constexpr size_t eventCapacity = 65536;
    static constexpr size_t eventHeaderBytes = 6;   // each event: int32 offset, uint16 size, then its bytes
    static constexpr size_t headerBytes = 4096;
    static constexpr size_t parameterBytes = parameterCapacity * sizeof (ParameterChange);
    uint8_t events[eventCapacity];

    static size_t bytesFor (uint32_t channels, uint32_t frames)
    {
        return headerBytes + eventCapacity + parameterBytes + (size_t) channels * frames * sizeof (float);
    }

    /** The block's parameter changes (parameterCount of them), after the events. */
    ParameterChange* parameters()
    {
        return reinterpret_cast<ParameterChange*> (reinterpret_cast<uint8_t*> (this) + headerBytes + eventCapacity);
    }

    float* channel (int index)
    {
        auto* audio = reinterpret_cast<uint8_t*> (this) + headerBytes + eventCapacity + parameterBytes;
        return reinterpret_cast<float*> (audio) + (size_t) index * frameCapacity;
    }

    /** Appends one event; false when it does not fit (it is dropped). */
    bool addEvent (int32_t offset, const uint8_t* data, uint16_t size)
    {
        if (eventBytes + eventHeaderBytes + size > eventCapacity)
            return false;
        std::memcpy (events + eventBytes, &offset, 4);
        std::memcpy (events + eventBytes + 4, &size, 2);
        std::memcpy (events + eventBytes + eventHeaderBytes, data, size);
        eventBytes += (uint32_t) eventHeaderBytes + size;
        return true;
    }

    /** Calls visit (offset, data, size) for each event, stopping at a malformed entry. */
    template <typename Visit>
    void forEachEvent (Visit&& visit) const
    {
        const auto used = eventBytes < eventCapacity ? eventBytes : (uint32_t) eventCapacity;
        for (uint32_t at = 0; at + eventHeaderBytes <= used;)
        {
            int32_t offset;
            uint16_t size;
            std::memcpy (&offset, events + at, 4);
            std::memcpy (&size, events + at + 4, 2);
            if (at + eventHeaderBytes + size > used)
                return;
            visit (offset, events + at + eventHeaderBytes, (int) size);
            at += (uint32_t) eventHeaderBytes + size;
        }
    }
};
static_assert (offsetof (WorkerBlock, events) <= WorkerBlock::headerBytes, "the header fits its page");
