#pragma once
#include <juce_core/juce_core.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>

/*  Keeps the requests to one session id in the order they came, also when one of them is answered later
    (a plug-in in a worker process giving its state off the message thread): a request waits until the
    requests to its id before it are done, while requests to other ids go on. A request that is done at
    once (the usual case) lets the next one run at once.

    Threads: post from any thread; the requests run, and say they are done, on the message thread. Owned
    by the server and destroyed on the message thread: what is still queued then is dropped.
*/
class SessionLanes
{
public:
    /** Says that the request is done, on the message thread, once; the next one of its id runs then. */
    using Done = std::function<void()>;
    using Request = std::function<void (Done)>;

    /** Runs request on the message thread once the earlier requests to the id are done. */
    void post (const juce::String& sessionId, Request request);
    /** The same for a request that is done when it returns. */
    void post (const juce::String& sessionId, std::function<void()> request);

private:
    void runFront (const juce::String& sessionId);

    std::map<juce::String, std::deque<Request>> lanes;   // message thread; the front one is running
    std::shared_ptr<int> alive = std::make_shared<int> (0);
};
