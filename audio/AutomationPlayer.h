#pragma once
#include <juce_core/juce_core.h>
#include <vector>

#include "RenderRequest.h"
#include "host/PluginInstance.h"

/*  Plays automation lanes into an instance during an offline pass, accurate to the sample within
    stepSamples: the pass processes each block in the pieces nextPiece chooses, and nextPiece sets every
    lane to its value at the middle of the piece. A piece ends where a lane starts to change; a ramp is
    played in pieces of rampSamples (steps of 32 samples, each within 16 of its middle); a piece is
    never shorter than stepSamples unless the block is, and one that would leave less than that behind
    it in its block takes the rest too, or half of it where the whole would be too long for a ramp. So
    every processed sample carries a value its lane has within stepSamples of it.

    Points that are not finite are dropped, values clamped to 0..1, and each lane's points sorted by time
    (a stable sort: points at one time keep their order, the last one holding from there on).

    Owned by the render that made it, used by its offline pass on the render worker only. nextPiece is
    called with sample positions that never go back.
*/
class AutomationPlayer
{
public:
    static constexpr int stepSamples = 16;
    /** A ramp's pieces: with the value of its middle, no sample of one is further than stepSamples from
        where the lane has that value. */
    static constexpr int rampSamples = 2 * stepSamples;

    AutomationPlayer (const std::vector<AutomationLane>& lanes, double sampleRate);

    bool isEmpty() const { return lanes.empty(); }

    /** Sets every lane's value at sample 0; false, with the id in unknownId, when the instance has no
        parameter under a lane's id. */
    bool start (PluginInstance& instance, juce::uint32& unknownId);
    /** The length of the piece that starts at sample (at most maxFrames, the rest of the block), with the
        lanes whose value at its middle differs from what was last set set to it. */
    int nextPiece (juce::int64 sample, int maxFrames, PluginInstance& instance);

private:
    struct Lane
    {
        juce::uint32 id = 0;
        std::vector<std::pair<double, float>> points;   // sample position, value; sorted
        size_t next = 0;                                // first point after the last position asked
        float sent = -1.0f;
    };

    static float valueAt (Lane& lane, double sample);
    int pieceLength (juce::int64 sample, int maxFrames) const;

    std::vector<Lane> lanes;
};
