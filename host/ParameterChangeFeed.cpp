/*
 * Gathers parameter events into one pending batch per session and delivers them from a repeating
 * timer. Events start the timer when it is idle; a tick that finds nothing pending stops it again.
 */
#include "ParameterChangeFeed.h"

ParameterChangeFeed::~ParameterChangeFeed()
{
    stopTimer();
}

void ParameterChangeFeed::add (const juce::String& sessionId, const PluginInstance::ParameterEvent& event)
{
    using Kind = PluginInstance::ParameterEvent::Kind;
    const std::lock_guard<std::mutex> guard (lock);
    auto& session = pending[sessionId];
    auto& batch = session.batch;
    batch.sessionId = sessionId;

    if (event.kind == Kind::listChanged)
    {
        batch.listChanged = true;
    }
    else if (event.kind == Kind::value)
    {
        if (! std::isfinite (event.value))
            return;
        // Values 0.1, 0.2 and 0.3 for one id become a single entry holding 0.3, at the place in
        // the order where 0.1 stood.
        if (const auto found = session.lastValueAt.find (event.id); found != session.lastValueAt.end())
        {
            batch.changes[found->second].value = event.value;
        }
        else
        {
            session.lastValueAt[event.id] = batch.changes.size();
            batch.changes.push_back ({ event.kind, event.id, event.value, {} });
        }
    }
    else if (batch.changes.size() < maxEventsPerBatch)
    {
        // Forgetting the index makes the id's next value open a new entry behind this gesture
        // instead of overwriting one ahead of it.
        session.lastValueAt.erase (event.id);
        batch.changes.push_back ({ event.kind, event.id, 0.0f, {} });
    }

    if (! timerRunning)
    {
        timerRunning = true;
        startTimer (intervalMs);
    }
}

void ParameterChangeFeed::timerCallback()
{
    std::map<juce::String, Pending> due;
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Swapping under the lock leaves an empty map for add to fill while onBatch runs unlocked.
        due.swap (pending);
        if (due.empty())
        {
            timerRunning = false;
            stopTimer();
            return;
        }
    }

    for (auto& [sessionId, session] : due)
        if (onBatch)
            onBatch (session.batch);
}
