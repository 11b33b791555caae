#pragma once
#include "PluginHost.h"

/*  One loaded plug-in instance under a session id chosen by the editor.

    Always owned through a shared pointer: the host's table holds one reference, users (offline passes,
    pending release steps) take more; the session and its instance are destroyed with the last one.
    The instance is created, given state and normally destroyed on the message thread. lock is held for a
    whole offline pass; unloading is set once, on the message thread, and read by other threads after they
    take lock.
*/
struct PluginHost::Session
{
    juce::int64 loadTimeMs = 0;
    bool fragile = false;
    std::atomic<bool> unloading { false };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::CriticalSection lock;
    juce::String name;
};
