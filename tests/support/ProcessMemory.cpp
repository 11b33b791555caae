/*
 * Each figure is a fresh scan of a /proc text file for one line, and the sums clamp a failed
 * lookup's -1 to 0 so it cannot lower a total.
 */
#include "ProcessMemory.h"
#include <juce_core/juce_core.h>

namespace
{
long keyedKb (const juce::String& path, const char* key)
{
    // The first line with this prefix wins, so keys carry their colon: "Shmem:" cannot match
    // "ShmemHugePages:". From "Pss:   1234 kB" the number parse stops at the unit and gives 1234.
    for (const auto& line : juce::StringArray::fromLines (juce::File (path).loadFileAsString()))
        if (line.startsWith (key))
            return (long) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return -1;
}
}

long ProcessMemory::statusKb (pid_t pid, const char* key)
{
    return keyedKb ("/proc/" + juce::String ((int) pid) + "/status", key);
}

long ProcessMemory::proportionalKb (pid_t pid)
{
    return keyedKb ("/proc/" + juce::String ((int) pid) + "/smaps_rollup", "Pss:");
}

long ProcessMemory::proportionalKb (const std::vector<pid_t>& pids)
{
    long total = 0;
    for (const auto pid : pids)
        total += juce::jmax (0L, proportionalKb (pid));
    return total;
}

long ProcessMemory::privateAndSharedKb (const std::vector<pid_t>& pids)
{
    // Added once, outside the loop, because this figure is system-wide; RssAnon leaves shared
    // pages out, so they are not counted twice.
    long total = juce::jmax (0L, keyedKb ("/proc/meminfo", "Shmem:"));
    for (const auto pid : pids)
        total += juce::jmax (0L, statusKb (pid, "RssAnon:"));
    return total;
}
