#pragma once
#include <juce_core/juce_core.h>
#include <vector>

/*  One note of an offline render request, in beats from the start of the render. Plain data. */
struct RenderNote
{
    int pitch = 60;            // MIDI note number; clamped to 0..127 when rendered
    double startBeats = 0.0;
    double lengthBeats = 1.0;
    int velocity = 100;        // MIDI note-on velocity; clamped to 1..127 when rendered
};

/*  One point of an automation lane: a normalised value at a time in seconds from the render's start.
    Plain data; any value is safe here (AutomationPlayer drops points that are not finite and clamps). */
struct AutomationPoint
{
    double seconds = 0.0;
    float value = 0.0f;
};

/*  One parameter's automation over a render: linear between its points, held before the first and after
    the last. Plain data. */
struct AutomationLane
{
    juce::uint32 id = 0;   // the VST3 parameter id
    std::vector<AutomationPoint> points;
};

/*  One offline render request: what OfflineRenders::render turns into a stereo WAV file. The server builds
    it from a "render" message with the wire defaults below; the render clamps and sanitises every value
    (a tempo of 20..999 bpm, a sample rate above 1000 Hz, a tail of 0..30 s), so any value is safe here.
    Plain data; made on a connection thread and handed to the render worker by value. */
struct RenderRequest
{
    double bpm = 120.0;
    double sampleRate = 44100.0;
    double durationSec = 0.0;  // length of the render window; 0 or less: up to the end of the last note
    double tailSec = 6.0;      // seconds rendered after the window so that notes can ring out
    std::vector<RenderNote> notes;
    std::vector<AutomationLane> automation;
};
