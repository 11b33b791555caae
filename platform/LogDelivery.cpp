/*
 * Calls the sink directly or queues it, testing for an empty sink before either path.
 */
#include "LogDelivery.h"

void LogDelivery::deliver (const Sink& sink, const juce::String& line)
{
    if (! sink)
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        sink (line);
        return;
    }

    juce::MessageManager::callAsync ([sink, line] { sink (line); });
}
