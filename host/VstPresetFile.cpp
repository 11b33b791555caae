/*
 * Checks the layout of a VST3 preset held in memory and reads the class id from its header. check
 * follows the offset stored at byte 40 to the chunk list and tests each entry's range against the
 * file size; it returns an error text, or an empty string when every test passes. classId needs
 * only a full header, so it also works on a file that check turns down.
 */
#include "VstPresetFile.h"
#include <cstring>

namespace
{
juce::int64 readInt64 (const char* at) { return (juce::int64) juce::ByteOrder::littleEndianInt64 (at); }
juce::int32 readInt32 (const char* at) { return (juce::int32) juce::ByteOrder::littleEndianInt (at); }
}

juce::String VstPresetFile::check (const juce::MemoryBlock& file)
{
    const auto* bytes = static_cast<const char*> (file.getData());
    const auto size = (juce::int64) file.getSize();
    if (size < (juce::int64) headerBytes || std::memcmp (bytes, "VST3", 4) != 0)
        return "not a VST3 preset file (it does not start with a \"VST3\" header)";

    const juce::String damaged ("the preset file's chunk list is damaged");
    const auto listAt = readInt64 (bytes + 40);
    if (listAt < (juce::int64) headerBytes || listAt > size - 8 || std::memcmp (bytes + listAt, "List", 4) != 0)
        return damaged;

    const auto count = readInt32 (bytes + listAt + 4);
    // Dividing the space left avoids an overflowing product: 50 bytes after the list's 8-byte head
    // hold at most 2 entries.
    if (count < 0 || count > (size - listAt - 8) / 20)
        return damaged;

    bool hasComponentState = false;
    for (juce::int32 i = 0; i < count; ++i)
    {
        const auto* entry = bytes + listAt + 8 + 20 * (juce::int64) i;
        const auto offset = readInt64 (entry + 4), length = readInt64 (entry + 12);
        // Compared by subtraction, as offset + length could overflow for huge values.
        if (offset < 0 || length < 0 || offset > size || length > size - offset)
            return damaged;
        hasComponentState = hasComponentState || std::memcmp (entry, "Comp", 4) == 0;
    }
    if (! hasComponentState)
        return "the preset file holds no component state (no \"Comp\" chunk)";
    return {};
}

juce::String VstPresetFile::classId (const juce::MemoryBlock& file)
{
    if (file.getSize() < headerBytes)
        return {};
    // Printable ASCII as it is, anything else as "?", so hostile bytes make a harmless text.
    juce::String id;
    const auto* bytes = static_cast<const char*> (file.getData()) + 8;
    for (int i = 0; i < 32; ++i)
        id << (bytes[i] >= 0x20 && bytes[i] < 0x7f ? juce::String::charToString ((juce::juce_wchar) bytes[i]) : "?");
    return id;
}
