// ServerHarness: a WebSocketServer on a free loopback port that records every callback it gets.
// Owned by one test. The server's threads (one per connection) append to the event log; the test
// thread reads it through snapshots and bounded waits. One mutex guards the log and the socket map;
// the message hook runs outside it, on the connection's thread.
#pragma once

#include "WaitUntil.h"
#include "WebSocketServer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ws::test
{

class ServerHarness
{
public:
    enum class Kind
    {
        Connected, // the server's connection callback
        Open,
        Message,
        Close,
        Error
    };

    struct Event
    {
        // Stamped with the calling thread: events are recorded on the thread that delivered them.
        Event(Kind eventKind, std::string id) : kind(eventKind), connectionId(std::move(id)), thread(std::this_thread::get_id()) {}

        Kind kind;
        std::string connectionId;
        std::thread::id thread;
        std::string data; // Message payload
        bool binary = false;
        HeaderMap headers;
        uint16_t closeCode = 0;
        std::string reason; // close or error reason
    };

    // Runs on the connection's thread for every Message, after it is logged. The default echoes it.
    using MessageHook = std::function<void(WebSocket&, const std::string& connectionId, const WebSocketMessage&)>;

    struct Options
    {
        size_t maxConnections = WebSocketServer::kDefaultMaxConnections;
        int backlog = WebSocketServer::kDefaultBacklog;
        int handshakeTimeoutSecs = 3;
        int pingIntervalSecs = 0;
        uint64_t maxMessageSize = WebSocketServer::kDefaultMaxMessageSize;
        int port = 0;
    };

    ServerHarness();
    explicit ServerHarness(const Options& options);
    ~ServerHarness();

    // listen() and start(); false (with the reason in listenError()) if listening failed.
    bool start();
    const std::string& listenError() const { return listenError_; }
    void stop() { server_.stop(); }

    void setMessageHook(MessageHook hook);
    WebSocketServer& server() { return server_; }
    int port() const { return server_.getPort(); }

    std::vector<Event> events() const;
    std::vector<Event> eventsOf(const std::string& connectionId) const;
    size_t count(const std::string& connectionId, Kind kind) const;
    size_t countAll(Kind kind) const;
    // Ids in the order their connection callback ran.
    std::vector<std::string> connectionIds() const;
    std::shared_ptr<WebSocket> socket(const std::string& connectionId) const;

    // Waits until `n` connection callbacks have run; returns the id of the n-th (1-based), or "".
    std::string waitForConnection(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    bool waitForCount(const std::string& connectionId, Kind kind, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

private:
    void record(Event event);

    Options options_;
    WebSocketServer server_;
    std::string listenError_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> ids_;
    std::map<std::string, std::weak_ptr<WebSocket>> sockets_;
    MessageHook hook_;
};

} // namespace ws::test
