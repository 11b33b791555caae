// Session messages and the "uiClosed" event.
#include "BridgeServer.h"
#include "WireJson.h"

void BridgeServer::uiClosed (const juce::String& sessionId)
{
    juce::DynamicObject::Ptr event (new juce::DynamicObject());
    event->setProperty ("type", "uiClosed");
    event->setProperty ("sessionId", sessionId);
    broadcastText (WireJson::toString (juce::var (event.get())));
}
