/*
 * Drives the bridge's server handlers in-process and gathers what they send back over a loopback
 * WebSocket. The constructor connects a client to its own listener and keeps the server-side
 * socket; each dispatch passes that socket to a handler through the friend probe, lets posted and
 * render work finish, then reads the client side until a marker answer arrives. Closing releases
 * the connection's sessions and checks that none remain, but leaves the socket open, so one object
 * serves many inputs in turn.
 */
#include "BridgeUnderTest.h"
#include "FuzzEnvironment.h"
#include "WaitUntil.h"
#include "WireFrame.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <thread>

// Friend of BridgeServer: reaches the handlers and the state the checks read.
struct BridgeServerProbe
{
    static void handleText (BridgeServer& server, std::weak_ptr<ws::WebSocket> socket, const std::string& connectionId,
                            const std::string& text)
    {
        server.handleText (std::move (socket), connectionId, text);
    }

    static void handleBinary (BridgeServer& server, std::weak_ptr<ws::WebSocket> socket, const std::string& data)
    {
        server.handleBinary (std::move (socket), data);
    }

    static void releaseConnectionSessions (BridgeServer& server, const std::string& connectionId)
    {
        server.releaseConnectionSessions (connectionId);
    }

    // Waits until no render job is queued or running; false after timeoutMs.
    static bool waitForRenderWorker (BridgeServer& server, int timeoutMs)
    {
        return waitUntil (std::chrono::milliseconds (timeoutMs), [&]
        {
            // Locked afresh at each poll rather than across the wait. A server with no render
            // object yet counts as idle.
            std::lock_guard<std::mutex> guard (server.rendersMutex);
            return server.renders == nullptr || server.renders->isIdle();
        }, std::chrono::milliseconds (1));
    }

    static size_t registeredConnections (BridgeServer& server)
    {
        std::lock_guard<std::mutex> guard (server.connSessionsMutex);
        return server.connSessions.size();
    }
};

namespace fuzz
{
using namespace std::chrono_literals;

BridgeUnderTest::BridgeUnderTest()
{
    // Set before the listener starts, so the one connection cannot arrive unseen. The mutex pairs
    // with isOpen(), which polls these fields from the fuzzing thread.
    listener.setOnConnectionCallback ([this] (std::weak_ptr<ws::WebSocket> s, std::shared_ptr<ws::ConnectionState> state)
    {
        std::lock_guard<std::mutex> guard (mutex);
        socket = s;
        connectionId = state->getId();
    });
    const auto [ok, why] = listener.listen();
    FUZZ_CHECK (ok, why);
    listener.start();
    FUZZ_CHECK (client.connect (listener.getPort()), client.lastError());
    // The client being connected does not show that the callback has stored the server-side
    // socket, which dispatch() needs.
    FUZZ_CHECK (waitUntil (5s, [this] { return isOpen(); }), "the connection did not open");
}

bool BridgeUnderTest::isOpen()
{
    std::lock_guard<std::mutex> guard (mutex);
    // Empty until the callback has run, so early polls give false instead of failing.
    auto s = socket.lock();
    return s != nullptr && s->getReadyState() == ws::ReadyState::Open;
}

Answers BridgeUnderTest::dispatch (const std::string& frame, bool binary)
{
    if (binary)
        BridgeServerProbe::handleBinary (server, socket, frame);
    else
        BridgeServerProbe::handleText (server, socket, connectionId, frame);
    // Must precede the wait: this thread is the message thread, so posted work, including any that
    // queues a render, cannot run while it blocks below.
    dispatchPendingMessages();
    FUZZ_CHECK (BridgeServerProbe::waitForRenderWorker (server, 20000), "a render job ran for 20 s");

    // The count makes each marker unique: the first dispatch sends "vb-fuzz-sentinel-1", the next
    // "vb-fuzz-sentinel-2".
    const auto sentinelType = "vb-fuzz-sentinel-" + std::to_string (++sentinelCount);
    // Compared byte for byte below, so it must match the server's wording and spacing for unknown
    // types; otherwise the marker is filed as an ordinary answer and the loop ends in a failed
    // check.
    const auto sentinelAnswer = "{\"type\": \"error\", \"message\": \"unknown message type: " + sentinelType + "\"}";
    BridgeServerProbe::handleText (server, socket, connectionId, "{\"type\": \"" + sentinelType + "\"}");

    Answers answers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;)
    {
        FUZZ_CHECK (std::chrono::steady_clock::now() < deadline, "no answer within 20 s");
        const auto received = client.read (20s);
        FUZZ_CHECK (received.isMessage(), "the connection failed: " << received.error());
        if (received.isBinary())
        {
            FUZZ_CHECK (typeOfStrictJsonObject (headerOfFrame (received.data)) == "render", "a binary answer that is not a render reply");
            answers.binaries.push_back (received.data);
            continue;
        }
        (void) typeOfStrictJsonObject (received.data);
        // The marker's answer is not recorded, so the result holds only what came before it.
        if (received.data == sentinelAnswer)
            return answers;
        answers.texts.push_back (received.data);
    }
}

void BridgeUnderTest::closeAndCheckNothingStays (const juce::String& sessionId)
{
    BridgeServerProbe::releaseConnectionSessions (server, connectionId);
    // Runs anything the release posted before the checks look at the state.
    dispatchPendingMessages();
    FUZZ_CHECK (BridgeServerProbe::registeredConnections (server) == 0, "the session registry kept an entry");
    if (sessionId.isNotEmpty())
        FUZZ_CHECK (! host.hasSession (sessionId), "a session stayed loaded");
}

std::string typeOfStrictJsonObject (const std::string& text)
{
    std::string why;
    FUZZ_CHECK (isStrictJson (text, why), why << ": " << text.substr (0, 300));
    boost::system::error_code ec;
    // The same text has just passed the strict check, so ec needs no second look.
    const auto value = parseStrictJson (text, ec);
    FUZZ_CHECK (value.is_object(), "not an object: " << text.substr (0, 300));
    const auto* type = value.as_object().if_contains ("type");
    FUZZ_CHECK (type != nullptr && type->is_string(), "no \"type\": " << text.substr (0, 300));
    return std::string (type->as_string().data(), type->as_string().size());
}

std::string headerOfFrame (const std::string& frame)
{
    FUZZ_CHECK (frame.size() >= 4, "a binary frame of " << frame.size() << " bytes");
    const auto parts = WireFrame::split (frame);
    FUZZ_CHECK (parts.complete, "header length " << parts.headerLength << " beyond a frame of " << frame.size());
    return std::string (parts.header);
}
} // namespace fuzz
