/*
 * Joins a length, a header and a payload into one string, and cuts such a string apart again.
 */
#include "WireFrame.h"

namespace WireFrame
{
std::string build (std::string_view headerJson, const void* payload, size_t size)
{
    std::string frame (4, '\0');
    const auto n = (uint32_t) headerJson.size();
    // Lowest byte first whatever the machine's own order: a header of 300 bytes gives 2C 01 00 00.
    for (size_t i = 0; i < 4; ++i)
        frame[i] = (char) ((n >> (8 * i)) & 0xff);
    frame += headerJson;
    frame.append (static_cast<const char*> (payload), size);
    return frame;
}

Parts split (std::string_view frame)
{
    Parts parts;
    if (frame.size() < 4)
        return parts;
    const auto* bytes = reinterpret_cast<const unsigned char*> (frame.data());
    parts.headerLength = (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    // Added in 64 bits, since a length near the 32-bit limit would wrap round and seem to fit. The
    // claimed length is still reported.
    if ((uint64_t) parts.headerLength + 4 > frame.size())
        return parts;
    parts.complete = true;
    parts.header = frame.substr (4, parts.headerLength);
    parts.payload = frame.substr (4 + (size_t) parts.headerLength);
    return parts;
}
}
