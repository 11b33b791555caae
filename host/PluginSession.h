#pragma once
#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>

#include "PluginInstance.h"

class PluginSessions;

/*  One loaded plug-in instance under a session id chosen by the editor.

    Always owned through a shared pointer made in one allocation: the sessions' table holds one
    reference, users (offline passes, live notes, the pending release step) take more; the session is
    destroyed with the last one, on the message thread (PluginSessions::letGo hands references back
    there). On destruction the instance's editor window goes first, then its live player, and the
    instance itself is handed to the sessions (which may keep the last one; see PluginSessions).

    Threads: created, given state and normally destroyed on the message thread. lock is held for a
    whole offline pass, tried by the attach step, taken by the release step and at shut-down; it comes
    before the live players' locks. unloading is set once on the message thread and read by render
    threads after they take lock. The other fields are set before the session enters the table and
    never change afterwards.
*/
struct PluginSession
{
    ~PluginSession();

    juce::int64 loadTimeMs = 0;
    bool fragile = false;
    std::atomic<bool> unloading { false };
    std::unique_ptr<PluginInstance> instance;
    juce::CriticalSection lock;
    juce::String name;
    PluginSessions* owner = nullptr;   // set once made; receives the instance when the session goes
};
