#pragma once
#include <juce_core/juce_core.h>

/*  The layout of a VST3 preset file (.vstpreset), as the VST3 SDK publishes it, checked before a file is
    handed to a plug-in: a 48-byte header ("VST3", a version, the plug-in's class id as 32 ASCII
    characters, the offset of the chunk list as a 64-bit little-endian number), the chunks' data, and the
    chunk list ("List", a 32-bit count, then per chunk a 4-character id such as "Comp" (the component's
    state), "Cont" (the controller's) or "Info", and its offset and size as 64-bit numbers).

    Pure computation on the bytes given; any thread.
*/
class VstPresetFile
{
public:
    static constexpr size_t headerBytes = 48;

    /** Empty when the bytes are a VST3 preset file whose chunk list and chunks lie within them and that
        holds a component state; otherwise why not. */
    static juce::String check (const juce::MemoryBlock& file);

    /** The class id in the header (32 characters), or empty when the bytes are too short for a header. */
    static juce::String classId (const juce::MemoryBlock& file);
};
