#include "SessionLanes.h"
#include <juce_events/juce_events.h>

void SessionLanes::post (const juce::String& sessionId, Request request)
{
    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (alive), sessionId, request = std::move (request)]
    {
        if (token.expired())
            return;
        auto& lane = lanes[sessionId];
        lane.push_back (request);
        if (lane.size() == 1)
            runFront (sessionId);
    });
}

void SessionLanes::post (const juce::String& sessionId, std::function<void()> request)
{
    post (sessionId, Request ([request = std::move (request)] (const Done& done)
    {
        request();
        done();
    }));
}

void SessionLanes::runFront (const juce::String& sessionId)
{
    // A request done at once lets the next one run here, without a call deeper for each.
    for (;;)
    {
        const auto found = lanes.find (sessionId);
        if (found == lanes.end() || found->second.empty())
            return;

        auto request = found->second.front();   // a copy: done may pop the queued one while it runs
        auto running = std::make_shared<bool> (true), doneAlready = std::make_shared<bool> (false);
        request ([this, token = std::weak_ptr<int> (alive), sessionId, running, doneAlready]
        {
            if (token.expired() || *doneAlready)
                return;
            *doneAlready = true;
            auto lane = lanes.find (sessionId);
            if (lane == lanes.end())
                return;
            lane->second.pop_front();
            if (lane->second.empty())
                lanes.erase (lane);
            else if (! *running)
                runFront (sessionId);
        });
        *running = false;
        if (! *doneAlready)
            return;   // done later: its done runs the next
    }
}
