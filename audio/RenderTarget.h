#pragma once
#include <juce_core/juce_core.h>
#include <atomic>

#include "host/PluginInstance.h"

/*  One session's plug-in as an offline pass borrows it: the instance, the session's lock (held for the
    whole pass), its unloading flag and the stamp its settle time counts from.

    Made by PluginHost from a session it looked up, for one render on the render worker; the references
    stay valid as long as the shared pointer holding this target lives (it holds the session, and hands
    it back to the message thread when it goes).
*/
struct RenderTarget
{
    PluginInstance& instance;
    juce::CriticalSection& lock;
    const std::atomic<bool>& unloading;
    juce::int64 loadTimeMs;
    int settleMs;   // the session's settle time (longer for a fragile plug-in)
};
