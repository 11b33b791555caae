// Render messages and binary frames.
#include "BridgeServer.h"

void BridgeServer::handleBinary (SocketRef socket, const std::string& data)
{
    // No binary request is served yet: every binary frame is dropped without a trace.
    juce::ignoreUnused (socket, data);
}
