// Binary frames as the tests, benchmarks and fuzz targets build and take them apart: a frame built from a
// header and payload splits back into them, and a frame too short or whose length field points past its
// end (up to the largest length four bytes can say) splits into nothing rather than into bytes beyond it.
#include "WireFrame.h"
#include <gtest/gtest.h>

TEST (WireFrame, SplitsWhatItBuildsAndNothingWhoseLengthFieldPointsPastTheFrame)
{
    const std::string payload ("RIFF\0\0\xff", 7);
    const auto frame = WireFrame::build (R"({"type":"renderFx"})", payload.data(), payload.size());
    ASSERT_EQ (frame.substr (0, 4), std::string ("\x13\0\0\0", 4));
    const auto parts = WireFrame::split (frame);
    ASSERT_TRUE (parts.complete);
    EXPECT_EQ (parts.headerLength, 19u);
    EXPECT_EQ (parts.header, R"({"type":"renderFx"})");
    EXPECT_EQ (parts.payload, payload);

    const auto empty = WireFrame::split (std::string ("\0\0\0\0", 4));
    EXPECT_TRUE (empty.complete);
    EXPECT_TRUE (empty.header.empty() && empty.payload.empty());

    struct Case { const char* name; std::string frame; uint32_t headerLength; };
    const Case broken[] = {
        { "no bytes",                        {},                                  0 },
        { "three bytes",                     std::string ("\x01\0\0", 3),         0 },
        { "header one byte longer",          std::string ("\x03\0\0\0ab", 6),     3 },
        { "length in the high byte",         std::string ("\0\0\0\x01{}", 6),     0x01000000u },
        { "the largest length (wraps +4)",   std::string ("\xff\xff\xff\xff{}", 6), 0xffffffffu },
        { "length 0xfffffffc (wraps to 0)",  std::string ("\xfc\xff\xff\xff", 4), 0xfffffffcu },
    };
    for (const auto& c : broken)
    {
        const auto parts = WireFrame::split (c.frame);
        EXPECT_FALSE (parts.complete) << c.name;
        EXPECT_EQ (parts.headerLength, c.headerLength) << c.name;
        EXPECT_TRUE (parts.header.empty() && parts.payload.empty()) << c.name;
    }
}
