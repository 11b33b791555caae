#pragma once
#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

#include "LivePlayback.h"
#include "RenderRequest.h"
#include "RenderStop.h"
#include "RenderTarget.h"

/*  The offline renders: notes through an instrument session, and an uploaded WAV clip through an effect
    session, each as one offline pass that returns a complete WAV file; and the stop that ends them at
    shut-down.

    Owned by PluginHost, created and destroyed on the message thread. Finds sessions through findTarget,
    which its owner gives it; suspends and resumes their live players through LivePlayback.

    Threads: render and renderFx on the server's render worker, one at a time; stopOfflinePasses from
    any thread; waitUntilIdle on the message thread at shut-down. Each render holds its session's lock
    for its whole pass (see OfflinePass); renderStop has its own lock.
*/
class OfflineRenders
{
public:
    /** The session under an id, held until the returned pointer goes; null when there is none. Render
        worker. */
    using FindTarget = std::function<std::shared_ptr<RenderTarget> (const juce::String& sessionId)>;

    OfflineRenders (LivePlayback& playback, FindTarget findTarget);

    // Each returns a complete WAV file, or an empty block with the reason in error (passed in empty).
    juce::MemoryBlock render (const juce::String& sessionId, const RenderRequest& request, juce::String& error);
    // renderFx reads data only while decoding it and then calls decoded (when set), so the caller can
    // free the upload before the pass.
    juce::MemoryBlock renderFx (const juce::String& sessionId, const void* data, size_t size, double tailSec,
                                const std::vector<AutomationLane>& automation, juce::String& error,
                                const std::function<void()>& decoded);

    /** Ends the running offline pass early and refuses new ones from now on. For shut-down; any thread. */
    void stopOfflinePasses();
    /** True once no render runs any more, false after timeoutMs. Message thread, at shut-down. */
    bool waitUntilIdle (int timeoutMs);

    /** Highest sample rate either render accepts. */
    static constexpr double maxRenderSampleRate = 384000.0;

private:
    /** What both renders share around their own steps: the session look-up ("No such session"), the
        running count, "Not enough memory for this render", and letting the session go. */
    juce::MemoryBlock offlineRender (const juce::String& sessionId, juce::String& error,
                                     const std::function<juce::MemoryBlock (RenderTarget&, juce::String&)>& body);

    LivePlayback& playback;
    const FindTarget findTarget;
    RenderStop renderStop;

    JUCE_DECLARE_NON_COPYABLE (OfflineRenders)
};
