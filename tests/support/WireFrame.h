#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/*  A binary frame as the program reads and writes it: the header's length (unsigned 32-bit,
    little-endian), the JSON header, the payload. Built for uploads and taken apart for replies by the
    tests, the benchmarks and the fuzz targets. Free of JUCE and gtest. No state; any thread. */
namespace WireFrame
{
/** The frame of that header and payload. */
std::string build (std::string_view headerJson, const void* payload, size_t size);

/** A frame taken apart. The header and the payload are views into the frame it was taken from. */
struct Parts
{
    bool complete = false;          // the four length bytes are there and the header fits after them
    uint32_t headerLength = 0;      // as the first four bytes say; 0 when fewer arrived
    std::string_view header;        // empty unless complete
    std::string_view payload;       // what follows the header; empty unless complete
};

Parts split (std::string_view frame);
}
