#pragma once
#include <juce_events/juce_events.h>
#include <functional>

/*  Hands log lines to a sink on the JUCE message thread.

    Shared by PluginHost::log and BridgeServer::log. Callable from any thread: on the message thread the
    sink runs at once; from any other thread a copy of the sink and of the line is posted with
    MessageManager::callAsync, so lines from one thread keep their order. An empty sink drops the line.
*/
class LogDelivery
{
public:
    using Sink = std::function<void (const juce::String&)>;

    static void deliver (const Sink& sink, const juce::String& line);
};
