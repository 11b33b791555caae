/*
 * Turns lanes of timed points into parameter values for an offline pass. The constructor converts
 * the points to sample positions, start rewinds the lanes and sends their first values, and
 * nextPiece then sizes each piece and sends what changed. Each lane's cursor only moves forward
 * between starts, so positions must not go back.
 */
#include "AutomationPlayer.h"
#include <algorithm>
#include <cmath>

AutomationPlayer::AutomationPlayer (const std::vector<AutomationLane>& given, double sampleRate)
{
    for (const auto& lane : given)
    {
        Lane played;
        played.id = lane.id;
        played.points.reserve (lane.points.size());
        for (const auto& point : lane.points)
            if (std::isfinite (point.seconds) && std::isfinite (point.value))
                played.points.emplace_back (point.seconds * sampleRate, juce::jlimit (0.0f, 1.0f, point.value));
        // Dropping a lane without usable points lets valueAt read front() and back() unchecked.
        if (played.points.empty())
            continue;
        std::stable_sort (played.points.begin(), played.points.end(),
                          [] (const auto& a, const auto& b) { return a.first < b.first; });
        lanes.push_back (std::move (played));
    }
}

float AutomationPlayer::valueAt (Lane& lane, double sample)
{
    auto& points = lane.points;
    while (lane.next < points.size() && points[lane.next].first <= sample)
        ++lane.next;
    if (lane.next == 0)
        return points.front().second;
    if (lane.next == points.size())
        return points.back().second;
    const auto& [fromAt, from] = points[lane.next - 1];
    const auto& [toAt, to] = points[lane.next];
    // The cursor loop leaves fromAt <= sample < toAt, so the divisor is never zero, even with
    // points at equal times. Between (100, 0.2) and (200, 0.6), sample 150 gives 0.4.
    return from + (to - from) * (float) ((sample - fromAt) / (toAt - fromAt));
}

bool AutomationPlayer::start (PluginInstance& instance, juce::uint32& unknownId)
{
    for (auto& lane : lanes)
    {
        lane.next = 0;
        lane.sent = valueAt (lane, 0.0);
        // On failure, the lanes before this one have already been set.
        if (! instance.setParameterForProcessing (lane.id, lane.sent))
        {
            unknownId = lane.id;
            return false;
        }
    }
    return true;
}

int AutomationPlayer::nextPiece (juce::int64 sample, int maxFrames, PluginInstance& instance)
{
    // Called only to move the cursors to the piece's start, which pieceLength reads.
    for (auto& lane : lanes)
        valueAt (lane, (double) sample);
    const int length = pieceLength (sample, maxFrames);

    const auto middle = (double) sample + (length - 1) / 2.0;
    for (auto& lane : lanes)
    {
        const auto value = valueAt (lane, middle);
        if (value != lane.sent)
        {
            lane.sent = value;
            instance.setParameterForProcessing (lane.id, value);
        }
    }
    return length;
}

int AutomationPlayer::pieceLength (juce::int64 sample, int maxFrames) const
{
    auto frames = (double) maxFrames;
    bool ramping = false;
    for (const auto& lane : lanes)
    {
        if (lane.next == lane.points.size())
            continue;   // held after the last point
        // Before the first point or between equal values nothing changes, so the piece may run up
        // to the next point, rounded up to a whole sample.
        if (lane.next > 0 && lane.points[lane.next - 1].second != lane.points[lane.next].second)
            ramping = true;
        else
            frames = std::min (frames, std::ceil (lane.points[lane.next].first) - (double) sample);
    }
    if (ramping)
        frames = std::min (frames, (double) rampSamples);

    auto length = juce::jlimit (juce::jmin (stepSamples, maxFrames), maxFrames, (int) std::max (1.0, frames));
    // Ramping with 40 frames left, a piece of 32 would leave 8, so this one takes 20; with 33 left
    // it takes all 33.
    if (maxFrames - length < stepSamples)
    {
        // No piece shorter than a step after this one: this one takes the rest, or, where that would be
        // too long for a ramp, half of it.
        length = ramping && maxFrames > rampSamples + 1 ? maxFrames / 2 : maxFrames;
    }
    return length;
}
