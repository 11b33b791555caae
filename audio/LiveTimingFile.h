#pragma once
#include <juce_core/juce_core.h>
#include <cstdio>

class LiveBlockTimes;

/*  Writes the audio thread's time for each device block (LiveBlockTimes) to a file, for measuring live
    playback: VB_LIVE_TIMING_FILE names it (live_bench sets it). Nothing is timed or written without it.

    The file is made empty when this starts; then, four times a second and once more as this goes, the
    blocks recorded since are appended, one line per block with its time in microseconds ("1234.5"), and
    the file is flushed, so a reader sees whole lines. A line "# lost N" stands where N blocks found the
    ring full (none do while this thread keeps up).

    Owned by LivePlayback, made and destroyed on the message thread.

    Threads: its own thread drains the times and writes; the constructor and destructor (which stops
    that thread and writes the rest) on the message thread.
*/
class LiveTimingFile : private juce::Thread
{
public:
    LiveTimingFile (const juce::File& file, LiveBlockTimes& times);
    ~LiveTimingFile() override;

    /** The file VB_LIVE_TIMING_FILE names (relative to the working folder), or none when it is unset or empty. */
    static juce::File fromEnvironment();

private:
    void run() override;
    void writeRecorded();

    LiveBlockTimes& times;
    std::FILE* out = nullptr;   // its own thread, and the destructor once that thread has stopped

    JUCE_DECLARE_NON_COPYABLE (LiveTimingFile)
};
