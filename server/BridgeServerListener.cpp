// The listening half of BridgeServer: listener, Origin gate, connections, session registry, outlets.
#include "BridgeServer.h"
#include "app/PluginHost.h"
#include "platform/LogDelivery.h"
#include "platform/WebSocket.h"
#include "platform/WebSocketServer.h"

// What one connection's callback keeps between events. The callback set in onConnection holds it
// by shared_ptr, so it lives as long as that callback does. The server pointer is raw, so stop has
// to end the listener before the server object goes away.
struct BridgeServer::ConnectionContext
{
    BridgeServer* server = nullptr;
    SocketRef socket;
    std::string connectionId;
    // Becomes true only when Open passes the Origin check. Until then text and binary frames are
    // ignored, and Close uses it to take back only a count that Open really added.
    bool accepted = false;
};

BridgeServer::BridgeServer (PluginHost& h)
    : host (h), renders (std::make_unique<RenderQueue> (PluginHost::concurrentRenders())) {}

// stop may already have run by then; a second call finds both the render queue and the listener
// gone and does nothing more.
BridgeServer::~BridgeServer()
{
    stop();
}

const juce::StringArray& BridgeServer::allowedOrigins()
{
    static const juce::StringArray origins { "https://vellumark.app",
                                             "https://www.vellumark.app",
                                             "https://app.vellumark.app",
                                             "http://localhost:3000",
                                             "http://127.0.0.1:3000" };
    return origins;
}

bool BridgeServer::checkOrigin (const ws::HeaderMap& requestHeaders)
{
    const auto found = requestHeaders.find ("Origin");
    if (found == requestHeaders.end())
        return true; // not a browser page

    // The whole string has to match, scheme and port included: a page on localhost port 3001 is
    // refused although port 3000 is listed.
    for (const auto& allowed : allowedOrigins())
        if (found->second == allowed.toStdString())
            return true;

    return false;
}

bool BridgeServer::start()
{
    wsServer = std::make_unique<ws::WebSocketServer> (port, listenAddress, ws::WebSocketServer::kDefaultBacklog,
                                                    ws::WebSocketServer::kDefaultMaxConnections, 3);
    // Set before listen and start, so no connection can arrive without a handler.
    wsServer->setOnConnectionCallback ([this] (SocketRef socket, std::shared_ptr<ws::ConnectionState> state)
    {
        onConnection (std::move (socket), std::move (state));
    });

    const auto [ok, reason] = wsServer->listen();
    if (! ok)
    {
        log ("FAILED to listen on 127.0.0.1:" + juce::String (port) + juce::String::fromUTF8 (" \xe2\x80\x94 ") + juce::String::fromUTF8 (reason.c_str()));
        // A failed start leaves no listener object behind, so a later stop has nothing to close.
        wsServer.reset();
        listening = false;
        statusChanged();
        return false;
    }

    wsServer->start();
    listening = true;
    log ("Listening on ws://127.0.0.1:" + juce::String (port));
    statusChanged();
    return true;
}

void BridgeServer::stop()
{
    // Renders end first, while the sockets are still up: a job that finishes during the wait can
    // still send its reply frame.
    stopRenderJobs();

    if (wsServer != nullptr)
    {
        wsServer->stop();
        wsServer.reset();
    }

    listening = false;
}

void BridgeServer::onConnection (SocketRef socketRef, std::shared_ptr<ws::ConnectionState> state)
{
    auto socket = socketRef.lock();
    if (socket == nullptr)
        return;

    auto context = std::make_shared<ConnectionContext>();
    context->server = this;
    context->socket = socketRef;
    context->connectionId = state != nullptr ? state->getId() : std::string ("?");

    socket->setPingInterval (15);
    // The socket owns its callback, so the context holds the socket only weakly.
    socket->setOnMessageCallback ([context] (const ws::WebSocketMessage& message)
    {
        context->server->onMessage (*context, message);
    });
}

void BridgeServer::onMessage (ConnectionContext& context, const ws::WebSocketMessage& message)
{
    switch (message.type)
    {
        case ws::MessageType::Open:
            // The Origin header comes with the opening handshake, so this is the first place where
            // a page can be turned away.
            if (checkOrigin (message.openHeaders))
            {
                context.accepted = true;
                ++connectionCount;
                log ("Editor connected");
                statusChanged();
            }
            else
            {
                log ("Rejected connection from disallowed origin");
                if (auto socket = context.socket.lock())
                    socket->close (1008, "origin not allowed");
            }
            break;

        case ws::MessageType::Message:
            // A refused connection may still deliver frames before its close completes; they are
            // dropped here.
            if (! context.accepted)
                break;
            if (message.binary)
                handleBinary (context.socket, message.takePayload());
            else
                handleText (context.socket, context.connectionId, message.str);
            break;

        case ws::MessageType::Close:
            if (context.accepted)
            {
                --connectionCount;
                log ("Editor disconnected");
                statusChanged();
            }
            // Runs for refused connections too; they have no entry in connSessions, so the call
            // returns early.
            releaseConnectionSessions (context.connectionId);
            break;

        case ws::MessageType::Error:
            // The count is left to Close. If Close follows, its own release finds the entry
            // already erased.
            releaseConnectionSessions (context.connectionId);
            break;

        case ws::MessageType::Ping:
        case ws::MessageType::Pong:
        case ws::MessageType::Fragment:
            break;
    }
}

void BridgeServer::releaseConnectionSessions (const std::string& connectionId)
{
    std::set<std::string> ids;
    {
        std::lock_guard<std::mutex> guard (connSessionsMutex);
        auto found = connSessions.find (connectionId);
        if (found == connSessions.end())
            return;
        // The ids are moved out under the lock and used after it, because posting to the lanes
        // with connSessionsMutex held would break its leaf rule.
        ids = std::move (found->second);
        connSessions.erase (found);
        for (const auto& id : ids)
            sessionOwners.erase (id);
    }

    if (ids.empty())
        return;

    auto* hostPtr = &host;
    for (const auto& id : ids)
    {
        const auto sessionId = juce::String::fromUTF8 (id.data(), (int) id.size());
        // Queued like any other request, so the unload comes after whatever the closed connection
        // had already asked of that session. The task captures the host and not the server.
        lanes.post (sessionId, [hostPtr, sessionId] { hostPtr->unloadSession (sessionId); });
    }

    log ("Released " + juce::String ((int) ids.size()) + " session(s) of a closed connection");
}

void BridgeServer::log (const juce::String& message)
{
    LogDelivery::deliver (onLog, message);
}

void BridgeServer::statusChanged()
{
    // Works on a copy of the callback, which is moved into the posted message; with no callback
    // set nothing is posted.
    if (auto callback = onStatusChanged)
        juce::MessageManager::callAsync (std::move (callback));
}
