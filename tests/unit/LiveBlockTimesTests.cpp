// The audio thread's per-block times for measuring live playback: the ring the audio thread records into
// and another thread drains, the device callback that ends each block's timing, and the file they are
// written to (VB_LIVE_TIMING_FILE).
#include "audio/LiveBlockTimes.h"
#include "audio/LiveTimingFile.h"
#include "WaitUntil.h"
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
std::vector<float> drained (LiveBlockTimes& times, uint64_t* lost = nullptr)
{
    std::vector<float> values;
    const auto n = times.drain ([&] (float micros) { values.push_back (micros); });
    if (lost != nullptr)
        *lost = n;
    return values;
}

/** Calls the callback as the device manager calls one that is not its first: into a buffer of its own. */
void endBlock (LiveBlockTimes& times, juce::AudioBuffer<float>& buffer)
{
    times.audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), buffer.getNumChannels(),
                                            buffer.getNumSamples(), {});
}
}

// Durations come out oldest first across the ring's wrap; a block that finds the ring full is counted as
// lost (once, at the next drain) and the ones kept are the older ones.
TEST (LiveBlockTimes, DrainsInOrderAcrossTheWrapAndCountsBlocksThatFoundItFull)
{
    LiveBlockTimes times;
    for (uint32_t i = 0; i < LiveBlockTimes::capacity - 10; ++i)
        times.record ((float) i);
    EXPECT_EQ (drained (times).size(), LiveBlockTimes::capacity - 10);

    for (uint32_t i = 0; i < LiveBlockTimes::capacity + 5; ++i)
        times.record ((float) i);
    uint64_t lost = 0;
    const auto values = drained (times, &lost);
    ASSERT_EQ (values.size(), LiveBlockTimes::capacity);
    for (uint32_t i = 0; i < LiveBlockTimes::capacity; ++i)
        ASSERT_EQ (values[i], (float) i) << "at " << i;
    EXPECT_EQ (lost, 5u);

    times.record (7.5f);
    EXPECT_EQ (drained (times, &lost), std::vector<float> { 7.5f });
    EXPECT_EQ (lost, 0u);
}

// Recorded on one thread while another drains, as the audio thread and the file's thread do: every value
// arrives once, in order.
TEST (LiveBlockTimes, ADrainBesideTheRecordingThreadMissesAndRepeatsNothing)
{
    LiveBlockTimes times;
    constexpr int total = 200000;
    std::atomic<bool> done { false };
    std::thread recorder ([&]
    {
        for (int i = 0; i < total; ++i)
        {
            times.record ((float) i);
            if (i % 4096 == 0)
                std::this_thread::yield();
        }
        done = true;
    });

    std::vector<float> values;
    uint64_t lost = 0;
    for (;;)
    {
        const bool last = done.load();
        lost += times.drain ([&] (float micros) { values.push_back (micros); });
        if (last)
            break;
    }
    recorder.join();

    ASSERT_EQ (values.size() + lost, (size_t) total);
    for (size_t i = 1; i < values.size(); ++i)
        ASSERT_LT (values[i - 1], values[i]) << "at " << i;
    if (lost == 0)
    {
        EXPECT_EQ (values.back(), (float) (total - 1));
    }
}

// The callback ends the timing that blockBegan started, writes silence (the device manager adds its
// output to the block), and records nothing for a block whose timing never began.
TEST (LiveBlockTimes, TheCallbackRecordsTheTimeSinceTheBlockBeganAndOutputsSilence)
{
    LiveBlockTimes times;
    juce::AudioBuffer<float> buffer (2, 256);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, 256);

    endBlock (times, buffer);
    EXPECT_TRUE (drained (times).empty());
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);

    times.blockBegan();
    std::this_thread::sleep_for (std::chrono::milliseconds (3));
    endBlock (times, buffer);
    endBlock (times, buffer);   // one end per beginning
    const auto values = drained (times);
    ASSERT_EQ (values.size(), 1u);
    EXPECT_GE (values[0], 3000.0f);
    EXPECT_LT (values[0], 2.0e6f);
}

// The file starts empty, then holds one line per block in microseconds and a line for the lost ones,
// everything recorded up to the moment it goes included.
TEST (LiveTimingFile, WritesOneLinePerBlockAndTheLostOnesEverythingByTheTimeItGoes)
{
    const auto file = juce::File::createTempFile ("live-times.txt");
    ASSERT_TRUE (file.replaceWithText ("left from before\n"));
    {
        LiveBlockTimes times;
        LiveTimingFile writer (file, times);
        times.record (1234.5f);
        EXPECT_TRUE (waitUntil (std::chrono::seconds (3), [&] { return file.loadFileAsString() == "1234.5\n"; },
                                std::chrono::milliseconds (20)))
            << "written while it runs, as whole lines: \"" << file.loadFileAsString() << "\"";

        for (uint32_t i = 0; i < LiveBlockTimes::capacity + 3; ++i)
            times.record (i < LiveBlockTimes::capacity ? 1.0f : 2.0f);   // may fill the ring before a drain
    }
    const auto lines = juce::StringArray::fromLines (file.loadFileAsString().trimEnd());
    file.deleteFile();
    ASSERT_GE (lines.size(), 2);
    EXPECT_EQ (lines[0], "1234.5");
    int ones = 0, twos = 0, lost = 0;
    for (int i = 1; i < lines.size(); ++i)
    {
        if (lines[i] == "1.0")
            ++ones;
        else if (lines[i] == "2.0")
            ++twos;
        else if (lines[i].startsWith ("# lost "))
            lost += lines[i].fromFirstOccurrenceOf ("# lost ", false, false).getIntValue();
        else
            ADD_FAILURE() << "unexpected line " << lines[i];
    }
    EXPECT_EQ (ones, (int) LiveBlockTimes::capacity) << "the first ring's worth is all kept";
    EXPECT_EQ (twos + lost, 3) << "the rest either kept or counted";
}
