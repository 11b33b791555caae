/*
 * Lays out two channels in one allocation, a stride apart, and converts between frame offsets and
 * channel pointers. offsetOf() undoes pointers(), so audio already in the area can be passed on as
 * an offset.
 */
#include "RenderArea.h"
#include "platform/HugePages.h"

std::unique_ptr<RenderArea> RenderArea::make (juce::int64 frames, bool shared)
{
    if (frames < 0)
        return nullptr;

    std::unique_ptr<RenderArea> area (new RenderArea());
    area->frames = frames;
    // Each channel starts on a page of its own.
    constexpr juce::int64 pageFloats = 1024;
    // Rounded up to whole pages of 1024 floats: 1025 frames give a stride of 2048, and 0 frames
    // still give 1024.
    area->stride = juce::jmax (pageFloats, (frames + pageFloats - 1) / pageFloats * pageFloats);
    const auto bytes = (size_t) numChannels * (size_t) area->stride * sizeof (float);

    if (shared)
    {
        area->sharedMemory = SharedMemory::create (bytes, "vellumark-render");
        if (area->sharedMemory == nullptr)
            return nullptr;
        area->base = static_cast<float*> (area->sharedMemory->data());
        return area;
    }

    // Zeroed by the system as it is touched: calloc of a large block takes fresh pages.
    area->memory.allocate ((size_t) numChannels * (size_t) area->stride, true);
    if (area->memory == nullptr)
        return nullptr;
    area->base = area->memory.get();
    HugePages::advise (area->base, bytes);
    return area;
}

void RenderArea::pointers (juce::int64 offset, float** into) const
{
    for (int c = 0; c < numChannels; ++c)
        into[c] = channel (c) + offset;
}

juce::int64 RenderArea::offsetOf (const float* const* chunk, int count, int numFrames) const
{
    if (count <= 0)
        return -1;
    // Subtracts addresses as integers, since chunk[0] may point outside the area. Division drops a
    // remainder, so the address is rebuilt and compared: 2 bytes past base gives offset 0 but is
    // refused.
    const auto offset = (juce::int64) (((std::intptr_t) chunk[0] - (std::intptr_t) base) / (std::intptr_t) sizeof (float));
    if (offset < 0 || offset + numFrames > frames || chunk[0] != base + offset)
        return -1;
    for (int c = 1; c < juce::jmin (count, numChannels); ++c)
        if (chunk[c] != channel (c) + offset)
            return -1;
    return offset;
}
