// BridgeUnderTest: the bridge's real BridgeServer and PluginHost in the fuzzing process, with one real
// WebSocket connection on loopback (our own listener on a free port, so no fixed port is taken) whose
// server side is the socket the frames are dispatched for, and whose client side reads the answers.
// Frames are handed to BridgeServer's real handlers directly, on the fuzzing thread, which is also the
// message thread.
// Threads: the fuzzing thread calls everything; the listener's connection thread only sends.
#pragma once

#include "WsTestClient.h"

#include "app/PluginHost.h"
#include "platform/WebSocket.h"
#include "platform/WebSocketServer.h"
#include "server/BridgeServer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fuzz
{
struct Answers
{
    std::vector<std::string> texts;    // each one checked to be strict JSON with a string "type"
    std::vector<std::string> binaries; // each one's header checked to be strict JSON with "type" "render"
};

class BridgeUnderTest
{
public:
    BridgeUnderTest();

    // Hands one frame to BridgeServer's handler for its kind, runs the session work it posted and waits
    // for the render worker, then collects every answer up to a sentinel request's answer (they all
    // leave before it). Any malformed answer, or none within 20 s, ends the process.
    Answers dispatch (const std::string& frame, bool binary);

    // The connection goes away: its sessions are released; checks that nothing stays registered and
    // that sessionId (if not empty) is not loaded.
    void closeAndCheckNothingStays (const juce::String& sessionId);

private:
    bool isOpen();

    PluginHost host;
    BridgeServer server { host };
    ws::WebSocketServer listener { 0 };
    WsTestClient client;
    std::mutex mutex;
    std::weak_ptr<ws::WebSocket> socket;
    std::string connectionId;
    unsigned long long sentinelCount = 0;
};

// The type of a strict JSON object (ends the process if text is not one, or has no string "type").
std::string typeOfStrictJsonObject (const std::string& text);
// The JSON header of a binary frame (ends the process if the length does not fit the frame).
std::string headerOfFrame (const std::string& frame);
} // namespace fuzz
