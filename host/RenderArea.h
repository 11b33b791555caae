#pragma once
#include <juce_core/juce_core.h>
#include <memory>

#include "platform/SharedMemory.h"

/*  The audio an offline render keeps, in one piece: two channels of frames frames each, zero at first.
    A render decodes its clip into it (or starts from silence), has the plug-in process it run by run where
    it lies, and encodes the output from it: the output of each frame lands over its own input. The
    plug-in's further channels (side-chain inputs, extra outputs) are not kept and live elsewhere, a run
    at a time.

    An area is made for the instance that will process it (PluginInstance::makeRenderArea): in this
    process's memory, or for a plug-in in a process of its own in memory shared with that process (memfd),
    so that no sample is copied on its way to the plug-in or back. Pages are backed only once touched, so
    room left for a latency that never comes costs nothing.

    Threads: made, used and destroyed by the render thread of one render; the plug-in's process reads and
    writes it only while that thread waits for a run (see OutOfProcessInstance).
*/
class RenderArea
{
public:
    static constexpr int numChannels = 2;

    /** An area in this process's memory, or, with shared, in memory another process can map (see
        sharedDescriptor); null when the system refuses the memory. */
    static std::unique_ptr<RenderArea> make (juce::int64 frames, bool shared);

    juce::int64 getNumFrames() const { return frames; }
    /** Floats from the start of one channel to the start of the next. */
    juce::int64 getStride() const { return stride; }
    float* channel (int index) const { return base + (size_t) index * (size_t) stride; }
    /** The channels' pointers, offset frames in. */
    void pointers (juce::int64 offset, float** into) const;

    /** The descriptor of shared memory (owned here), or -1 for this process's memory. */
    int sharedDescriptor() const { return sharedMemory != nullptr ? sharedMemory->fd() : -1; }

    /** How many frames into the area chunk's first count channels (at most numChannels) all lie, numFrames
        of each within it; -1 when they do not. */
    juce::int64 offsetOf (const float* const* chunk, int count, int numFrames) const;

private:
    RenderArea() = default;

    juce::int64 frames = 0, stride = 0;
    float* base = nullptr;
    juce::HeapBlock<float> memory;
    std::unique_ptr<SharedMemory> sharedMemory;

    JUCE_DECLARE_NON_COPYABLE (RenderArea)
};
