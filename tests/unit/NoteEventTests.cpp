// The events of a note render and the offline play head, in-process.
#include "audio/NoteEvent.h"
#include "host/OfflinePlayHead.h"
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <tuple>

namespace
{
// One event a case expects. The velocity of a note-off is written as 0 but not compared, because
// the key built in the test masks it.
struct Expected { juce::int64 position; bool isNoteOn; int pitch; int velocity; };

// The defaults make one beat half a second, or 22050 samples, which is the unit behind the
// positions in the table below.
std::vector<NoteEvent> eventsOf (std::vector<RenderNote> notes, double& lastNoteEnd, double secondsPerBeat = 0.5, double rate = 44100.0)
{
    return NoteEvent::fromNotes (notes, secondsPerBeat, rate, lastNoteEnd);
}
}

TEST (NoteEvent, NotesBecomeSortedEventsWithNoteOffsFirstAtTheSamePosition)
{
    struct Case { const char* name; std::vector<RenderNote> notes; std::vector<Expected> events; double lastNoteEnd; };
    const double inf = std::numeric_limits<double>::infinity();
    // Each note is pitch, start beat, length in beats, velocity. In the first case beat 1.0 is 0.5
    // s, sample 22050, and the end at beat 1.5 is 0.75 s, sample 33075. The 5 ms minimum is 220.5
    // samples, hence 221. A start at beat -1 with length 1.5 still ends at beat 0.5, sample 11025:
    // the start moves to 0 but the end does not shift with it.
    const Case cases[] = {
        { "one note", { { 60, 1.0, 0.5, 90 } }, { { 22050, true, 60, 90 }, { 33075, false, 60, 0 } }, 0.75 },
        { "off before on at the same sample, whatever the request order",
          { { 64, 1.0, 1.0, 100 }, { 64, 0.0, 1.0, 100 } },
          { { 0, true, 64, 100 }, { 22050, false, 64, 0 }, { 22050, true, 64, 100 }, { 44100, false, 64, 0 } }, 1.0 },
        { "length 0 lasts 5 ms, rounded half away from zero", { { 60, 0.0, 0.0, 100 } }, { { 0, true, 60, 100 }, { 221, false, 60, 0 } }, 0.005 },
        { "a start before beat 0 is sample 0", { { 60, -1.0, 1.5, 100 } }, { { 0, true, 60, 100 }, { 11025, false, 60, 0 } }, 0.25 },
        { "pitch and velocity clamped", { { 200, 0.0, 1.0, 0 }, { -5, 0.0, 1.0, 500 } },
          { { 0, true, 127, 1 }, { 0, true, 0, 127 }, { 22050, false, 127, 0 }, { 22050, false, 0, 0 } }, 0.5 },
        { "absurd positions are capped, never overflowing", { { 60, 1.0e308, 1.0e308, 100 } },
          { { (juce::int64) 1 << 62, true, 60, 100 }, { (juce::int64) 1 << 62, false, 60, 0 } }, inf },
        { "non-finite beats take their defaults", { { 60, inf, std::nan (""), 100 } }, { { 0, true, 60, 100 }, { 22050, false, 60, 0 } }, 0.5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // No case expects a negative end, so a value left unwritten fails the comparison below.
        double lastNoteEnd = -1;
        const auto events = eventsOf (c.notes, lastNoteEnd);
        EXPECT_EQ (lastNoteEnd, c.lastNoteEnd);
        // Fatal, because the loop indexes both lists with one counter.
        ASSERT_EQ (events.size(), c.events.size());
        // Events of one kind at one position may come in any order: compare them as sets per position.
        auto key = [] (juce::int64 p, bool on, int pitch, int velocity) { return std::make_tuple (p, on, pitch, on ? velocity : 0); };
        // Multisets, so a doubled or lost event still shows when two events are equal.
        std::multiset<std::tuple<juce::int64, bool, int, int>> got, want;
        for (size_t i = 0; i < events.size(); ++i)
        {
            got.insert (key (events[i].samplePosition, events[i].isNoteOn, events[i].pitch, events[i].velocity));
            want.insert (key (c.events[i].position, c.events[i].isNoteOn, c.events[i].pitch, c.events[i].velocity));
            // The sets lose the order, so neighbours are checked here: positions must not fall,
            // and at one position an on may not precede an off.
            if (i > 0)
            {
                EXPECT_LE (events[i - 1].samplePosition, events[i].samplePosition);
                if (events[i - 1].samplePosition == events[i].samplePosition)
                    EXPECT_FALSE (events[i - 1].isNoteOn && ! events[i].isNoteOn) << "a note-on before a note-off at " << events[i].samplePosition;
            }
        }
        EXPECT_EQ (got, want);
    }
}

TEST (OfflinePlayHead, ReportsPlayingAtTheBlocksPositionAndTempo)
{
    OfflinePlayHead head (90.0, 48000.0);
    // 96000 samples at 48000 Hz are 2 s, and 2 s at 90 beats a minute are 3 quarter notes.
    head.samplePosition = 96000;
    const auto position = head.getPosition();
    ASSERT_TRUE (position.hasValue());
    EXPECT_EQ (*position->getTimeInSamples(), 96000);
    EXPECT_EQ (*position->getTimeInSeconds(), 2.0);
    EXPECT_EQ (*position->getPpqPosition(), 3.0);
    EXPECT_EQ (*position->getBpm(), 90.0);
    EXPECT_TRUE (position->getIsPlaying());
    EXPECT_EQ (position->getTimeSignature()->numerator, 4);
    EXPECT_EQ (position->getTimeSignature()->denominator, 4);
    EXPECT_FALSE (position->getLoopPoints().hasValue());
    EXPECT_FALSE (position->getHostTimeNs().hasValue());
}
