/*
 * Copies recorded block times to a text file from a background thread, which keeps the file work
 * off the audio thread.
 */
#include "LiveTimingFile.h"
#include "LiveBlockTimes.h"
#include <cstdlib>

juce::File LiveTimingFile::fromEnvironment()
{
    const auto* name = std::getenv ("VB_LIVE_TIMING_FILE");
    if (name == nullptr || *name == 0)
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (name));
}

LiveTimingFile::LiveTimingFile (const juce::File& file, LiveBlockTimes& t)
    : juce::Thread ("live timing file"), times (t)
{
    out = std::fopen (file.getFullPathName().toRawUTF8(), "w");
    if (out == nullptr)
    {
        juce::Logger::writeToLog ("Cannot write the live timing file " + file.getFullPathName());
        return;
    }
    // Started only once the file is open, so writeRecorded has a valid out.
    startThread();
}

LiveTimingFile::~LiveTimingFile()
{
    // The thread is stopped first, because it and the final writeRecorded use the same out;
    // stopThread also wakes it from its wait.
    stopThread (2000);
    if (out != nullptr)
    {
        writeRecorded();
        std::fclose (out);
    }
}

void LiveTimingFile::run()
{
    while (! threadShouldExit())
    {
        wait (250);
        writeRecorded();
    }
}

void LiveTimingFile::writeRecorded()
{
    const auto lost = times.drain ([this] (float micros) { std::fprintf (out, "%.1f\n", (double) micros); });
    if (lost > 0)
        std::fprintf (out, "# lost %llu\n", (unsigned long long) lost);
    std::fflush (out);
}
