#pragma once
#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

/*  The render jobs. Each job belongs to a session (its key): jobs of one key run one after the other in
    the order they were added; jobs of different keys run at the same time, on up to `threads` threads
    of the queue's own, and a job whose session is busy lets later jobs of other sessions go first. With
    one thread this is a plain queue in arrival order.

    Threads: add and stop from any thread (the connection threads add, the message thread stops); the
    jobs run on the queue's threads. A job still running when stop gives up runs on: the threads keep
    the queue's shared state alive without the queue object.
*/
class RenderQueue
{
public:
    explicit RenderQueue (int threads);
    /** Stops as stop (0) does when that was not called. */
    ~RenderQueue();

    /** Queued behind the key's earlier jobs; dropped (destroyed unrun) once stop was called. */
    void add (const juce::String& key, std::function<void()> job);

    /** True when no job waits or runs. */
    bool isIdle() const;

    /** Drops the jobs that have not started (they are destroyed, unrun) and waits up to timeoutMs for the
        running ones. False when some still run; they are then left running. */
    bool stop (int timeoutMs);

private:
    struct State;
    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE (RenderQueue)
};
