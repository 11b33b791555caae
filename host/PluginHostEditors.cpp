// Session editor windows and state.
#include "PluginHost.h"
#include "PluginCalls.h"
#include "PluginHostSession.h"
#include "platform/DisplayProbe.h"

// Makes the window on the first call and reuses it afterwards; false without a session, an
// instance or a display.
bool PluginHost::showUI (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr || ! DisplayProbe::isDisplayAvailable())
        return false;

    if (session->window == nullptr)
    {
        const juce::ScopedDPIAwarenessDisabler dpiScope;
        // The callback holds the id, not the session: a shared pointer inside a window the session
        // owns would keep both alive for ever.
        session->window = std::make_unique<PluginWindow> (*session->instance,
            [this, token = std::weak_ptr<int> (aliveToken), sessionId]
            {
                if (token.expired())
                    return;
                if (onEditorClosed)
                    onEditorClosed (sessionId);
                attachPlayerDelayed (sessionId, 2000);
            });
        // Only a new window schedules this; showing a hidden one again does not.
        attachPlayerDelayed (sessionId, 1500);
    }

    session->window->setVisible (true);
    session->window->toFront (true);
    return true;
}

bool PluginHost::hideUI (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->window == nullptr)
        return false;

    session->window->setVisible (false);
    attachPlayerDelayed (sessionId, 2000);
    return true;
}

// Empty for an unknown session as well as for empty state; otherwise four characters for every
// three bytes begun, so 10 bytes give 16.
juce::String PluginHost::getStateBase64 (const juce::String& sessionId)
{
    auto session = getSession (sessionId);
    if (session == nullptr || session->instance == nullptr)
        return {};

    const auto state = PluginCalls::getState (*session->instance);
    return juce::Base64::toBase64 (state.getData(), state.getSize());
}
