#include "ProcessCpuTime.h"
#include <juce_core/juce_core.h>
#include <unistd.h>

double ProcessCpuTime::milliseconds (const std::vector<pid_t>& pids)
{
    const auto ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);
    double total = 0;
    for (const auto pid : pids)
    {
        // Fields 14 and 15 (utime, stime): the 12th and 13th after the command's closing parenthesis (it may hold spaces).
        const auto stat = juce::File ("/proc/" + juce::String ((int) pid) + "/stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        if (fields.size() > 12 && ticksPerSecond > 0)
            total += (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) * 1000.0 / ticksPerSecond;
    }
    return total;
}
