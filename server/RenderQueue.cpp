#include "RenderQueue.h"
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

struct RenderQueue::State
{
    struct Job
    {
        juce::String key;
        std::function<void()> run;
    };

    std::mutex lock;
    std::condition_variable wake, idle;
    std::deque<Job> waiting;
    std::set<juce::String> busyKeys;
    int running = 0;
    bool stopping = false;

    /** The first waiting job whose key is not busy, taken out of the queue; false when there is none. */
    bool takeNext (Job& job)
    {
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
        {
            if (busyKeys.count (it->key) == 0)
            {
                job = std::move (*it);
                waiting.erase (it);
                return true;
            }
        }
        return false;
    }

    static void serve (std::shared_ptr<State> state)
    {
        std::unique_lock<std::mutex> guard (state->lock);
        for (;;)
        {
            Job job;
            state->wake.wait (guard, [&] { return state->stopping || state->takeNext (job); });
            if (job.run == nullptr)
                return;   // stopping, and nothing was taken

            state->busyKeys.insert (job.key);
            ++state->running;
            guard.unlock();
            job.run();
            job.run = nullptr;   // whatever the job holds goes before the next one starts
            guard.lock();
            state->busyKeys.erase (job.key);
            --state->running;
            if (state->running == 0)
                state->idle.notify_all();
            state->wake.notify_all();   // the key's next job may now go, on any thread
        }
    }
};

RenderQueue::RenderQueue (int threads) : state (std::make_shared<State>())
{
    for (int i = 0; i < juce::jmax (1, threads); ++i)
        std::thread (State::serve, state).detach();
}

RenderQueue::~RenderQueue()
{
    stop (0);
}

void RenderQueue::add (const juce::String& key, std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> guard (state->lock);
        if (state->stopping)
            return;   // the job is destroyed here, outside the lock's concern
        state->waiting.push_back ({ key, std::move (job) });
    }
    state->wake.notify_one();
}

bool RenderQueue::isIdle() const
{
    const std::lock_guard<std::mutex> guard (state->lock);
    return state->waiting.empty() && state->running == 0;
}

bool RenderQueue::stop (int timeoutMs)
{
    std::deque<State::Job> dropped;
    std::unique_lock<std::mutex> guard (state->lock);
    state->stopping = true;
    dropped.swap (state->waiting);
    state->wake.notify_all();
    const bool idle = state->idle.wait_for (guard, std::chrono::milliseconds (juce::jmax (0, timeoutMs)),
                                            [this] { return state->running == 0; });
    guard.unlock();
    return idle;   // dropped jobs are destroyed here, outside the lock
}
