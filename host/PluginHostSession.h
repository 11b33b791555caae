#pragma once
#include "PluginHost.h"
#include "PluginHostIdlePlayHead.h"
#include "PluginWindow.h"
#include "audio/PluginHostLivePlayer.h"

/*  One loaded plug-in instance under a session id chosen by the editor.

    Always owned through a shared pointer made in one allocation: the host's table holds one reference,
    users (offline passes, the pending release step) take more; the session is destroyed with the last
    one. Fields are destroyed in reverse order, so the editor window and the live player always go before
    the instance they use.

    Threads: created, given state, shown and normally destroyed on the message thread. lock is held for a
    whole offline pass, tried by the attach step, taken by the release step and at shut-down. unloading is
    set once on the message thread and read by render threads after they take lock. playerLock guards the
    livePlayer pointer itself, so a note from a connection thread never meets a player being attached or
    deleted; it is held only to read or swap the pointer and to queue one note, never while waiting for
    anything else, and is taken after lock.
*/
struct PluginHost::Session
{
    IdlePlayHead idlePlayHead;
    juce::int64 loadTimeMs = 0;
    bool fragile = false;
    std::atomic<bool> unloading { false };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<LivePlayer> livePlayer;
    std::unique_ptr<PluginWindow> window;
    juce::CriticalSection lock;
    juce::CriticalSection playerLock;
    juce::String name;
    PluginHost* host = nullptr;   // set once stored; receives the instance when the session goes

    ~Session()
    {
        window.reset();
        livePlayer.reset();
        if (host != nullptr && instance != nullptr)
        {
            instance->setPlayHead (nullptr);   // the idle play head goes with this session
            host->parkInstance (std::move (instance), fragile);
        }
    }
};
