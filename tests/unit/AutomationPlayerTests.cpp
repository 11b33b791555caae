// AutomationPlayer: how a block is cut into pieces and which value each piece gets, against an instance
// that only records the values it is given.
#include "audio/AutomationPlayer.h"
#include <gtest/gtest.h>
#include <map>

namespace
{
/** Records setParameterForProcessing; knows the ids in `known`. Nothing else is called. */
struct RecordingInstance final : PluginInstance
{
    // Keeps the latest value per id, not a history. Reading an id that was never set through
    // operator[] inserts and returns 0.
    std::map<juce::uint32, float> values;
    std::set<juce::uint32> known { 1, 2 };

    bool setParameterForProcessing (juce::uint32 id, float value) override
    {
        // A refused id leaves no entry in values; the unknown-id test relies on this false coming
        // back for lane 7.
        if (known.count (id) == 0)
            return false;
        values[id] = value;
        return true;
    }

    juce::String getName() const override { return {}; }
    bool hasEditor() const override { return false; }
    void setState (const juce::MemoryBlock&) override {}
    juce::MemoryBlock getState() override { return {}; }
    bool showEditor (std::function<void()>) override { return false; }
    bool hideEditor() override { return false; }
    void closeEditor() override {}
    int bufferChannels() const override { return 2; }
    void prepare (const Setup&) override {}
    int getLatencySamples() override { return 0; }
    void release() override {}
    void process (float* const*, int, int, juce::MidiBuffer&) override {}
    void reset() override {}
    int getParameterCount() override { return 0; }
    std::vector<ParameterInfo> getParameters (int, int) override { return {}; }
    ParameterValue setParameter (juce::uint32, float) override { return {}; }
    ParameterValue setParameterText (juce::uint32, const juce::String&) override { return {}; }
    juce::String getParameterText (juce::uint32, float) override { return {}; }
    void setParameterListener (ParameterListener) override {}
    void flushParameters() override {}
    Programs getPrograms() override { return {}; }
    bool setProgram (int) override { return false; }
    juce::MemoryBlock getPresetFile() override { return {}; }
    juce::String setPresetFile (const juce::MemoryBlock&) override { return {}; }
};

AutomationLane lane (juce::uint32 id, std::vector<AutomationPoint> points) { return { id, std::move (points) }; }

/** Plays total samples in 512-sample blocks; per sample the value lane 1 had while it was processed. */
std::vector<float> play (AutomationPlayer& player, RecordingInstance& instance, int total, std::vector<int>* pieces = nullptr)
{
    std::vector<float> perSample;
    // Runs whole blocks, so total should be a multiple of 512; with 1000 the result would hold
    // 1024 samples.
    for (int block = 0; block < total; block += 512)
        for (int offset = 0; offset < 512;)
        {
            // The position is counted from the start of playback, while the limit is only the rest
            // of this block. The call also hands the instance the values for the piece, so it has
            // to come before values[1] is read.
            const int length = player.nextPiece (block + offset, 512 - offset, instance);
            if (pieces != nullptr)
                pieces->push_back (length);
            perSample.insert (perSample.end(), (size_t) length, instance.values[1]);
            offset += length;
        }
    return perSample;
}
} // namespace

TEST (AutomationPlayer, PointsAreSortedCleanedAndHeldAtBothEnds)
{
    // Given out of order, with a point that is not finite and a value beyond 1.
    AutomationPlayer player ({ lane (1, { { 1.0, 0.5f }, { 0.0, 2.0f }, { std::nan (""), 0.3f }, { 0.5, std::numeric_limits<float>::infinity() } }) }, 1000.0);
    RecordingInstance instance;
    juce::uint32 unknown = 0;
    ASSERT_TRUE (player.start (instance, unknown));
    // Read before any piece is asked for, so start itself must have set the value.
    EXPECT_EQ (instance.values[1], 1.0f) << "clamped first value from sample 0";

    const auto values = play (player, instance, 2048);
    EXPECT_EQ (values[2047], 0.5f) << "held after the last point";
    // Sample 500 is 0.5 s at this rate: 1 + 0.5 * (0.5 - 1) = 0.75. The infinite point sat at
    // exactly that time, so it must have been dropped. The ramp falls 0.0005 per sample, so the
    // tolerance allows about 40 samples of lag.
    EXPECT_NEAR (values[500], 0.75f, 0.02f) << "halfway down the ramp from 1 at 0 s to 0.5 at 1 s";
}

TEST (AutomationPlayer, AnUnknownIdIsNamedAndLanesWithoutPointsAreDropped)
{
    AutomationPlayer player ({ lane (1, { { 0.0, 0.1f } }), lane (7, { { 0.0, 0.2f } }), lane (8, {}) }, 44100.0);
    RecordingInstance instance;
    juce::uint32 unknown = 0;
    EXPECT_FALSE (player.start (instance, unknown));
    // Lane 8's id is not known either, but it has no points, so 7 is the one reported.
    EXPECT_EQ (unknown, 7u);

    EXPECT_TRUE (AutomationPlayer ({ lane (9, {}) }, 44100.0).isEmpty());
}

TEST (AutomationPlayer, EverySampleIsWithinSixteenSamplesOfItsValueAndPiecesAreNeverShort)
{
    // A ramp over 10,000 samples, a jump at 12,345 (inside a block), a hold, and a ramp to the end.
    const double rate = 1000.0;
    // Two points at the same time make the jump. At this rate it falls on sample 12,345, which is
    // 57 samples into the block starting at 12,288.
    const std::vector<AutomationPoint> points { { 0.0, 0.0f }, { 10.0, 1.0f }, { 12.345, 1.0f }, { 12.345, 0.2f },
                                                { 20.0, 0.2f }, { 30.0, 0.9f } };
    AutomationPlayer player ({ lane (1, points) }, rate);
    RecordingInstance instance;
    juce::uint32 unknown = 0;
    ASSERT_TRUE (player.start (instance, unknown));
    std::vector<int> pieces;
    // 30,720 samples, so the last 720 lie beyond the final point at sample 30,000 and cover the
    // hold there.
    const int total = 512 * 60;
    const auto values = play (player, instance, total, &pieces);

    const auto laneAt = [&] (double sample)
    {
        // A fresh player and instance for each lookup, so no answer depends on the position asked
        // for before.
        AutomationPlayer probe ({ lane (1, points) }, rate);
        RecordingInstance probed;
        probe.nextPiece ((juce::int64) sample, 1, probed);   // a one-sample piece carries the value at its start
        return probed.values[1];
    };
    // 7 shares no factor with 512, so over the run the checked samples fall on every offset within
    // a block.
    for (int i = 0; i < total; i += 7)
    {
        // Both start outside the range 0 to 1, so the first lookup replaces them.
        float low = 2.0f, high = -1.0f;
        // The window is cut off at sample 0. Near the jump it takes in both sides: for sample
        // 12,340 it spans 12,324 to 12,356, so anything from 0.2 to 1 passes.
        for (int j = std::max (0, i - 16); j <= i + 16; ++j)
        {
            low = std::min (low, laneAt (j));
            high = std::max (high, laneAt (j));
        }
        ASSERT_GE (values[(size_t) i], low - 1.0e-6f) << "sample " << i;
        ASSERT_LE (values[(size_t) i], high + 1.0e-6f) << "sample " << i;
    }
    for (const auto length : pieces)
    {
        // Holds for the pieces beside the jump and at block ends too, so a short remainder may not
        // become a piece of its own.
        EXPECT_GE (length, AutomationPlayer::stepSamples);
        EXPECT_LE (length, 512);
    }
}
