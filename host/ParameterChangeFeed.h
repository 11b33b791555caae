#pragma once
#include <juce_events/juce_events.h>
#include <map>
#include <mutex>
#include <vector>

#include "PluginInstance.h"

/*  Gathers the plug-ins' own parameter events per session and hands them on in batches, at most one batch
    per session every intervalMs (so at most 60 a second): of a run of value changes to one parameter
    only the last value is passed on, and it always is; gesture beginnings and ends stay in their order
    around the values; a change of the parameter list is one flag per batch.

    Owned by PluginHost; created and destroyed on the message thread.

    Threads: add from any thread (plug-ins report on the message thread, but need not); the timer and
    every call of onBatch on the message thread. lock guards pending and timerRunning and is held while
    the timer is started or stopped (JUCE's timer lock is never held around our callback), never while
    onBatch runs.
*/
class ParameterChangeFeed : private juce::Timer
{
public:
    static constexpr int intervalMs = 17;
    /** Events kept per session and batch beyond the coalesced values; later gestures are dropped. */
    static constexpr size_t maxEventsPerBatch = 10000;

    struct Change
    {
        PluginInstance::ParameterEvent::Kind kind = PluginInstance::ParameterEvent::Kind::value;
        juce::uint32 id = 0;
        float value = 0.0f;
        juce::String text;   // left for the receiver to fill in
    };
    struct Batch
    {
        juce::String sessionId;
        bool listChanged = false;
        std::vector<Change> changes;   // values and gestures, in order
    };

    ParameterChangeFeed() = default;
    ~ParameterChangeFeed() override;

    void add (const juce::String& sessionId, const PluginInstance::ParameterEvent& event);

    std::function<void (Batch&)> onBatch;

private:
    void timerCallback() override;

    struct Pending
    {
        Batch batch;
        std::map<juce::uint32, size_t> lastValueAt;   // a value change not followed by a gesture of its id
    };

    std::mutex lock;
    std::map<juce::String, Pending> pending;
    bool timerRunning = false;

    JUCE_DECLARE_NON_COPYABLE (ParameterChangeFeed)
};
