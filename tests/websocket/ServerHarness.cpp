/*
 * Runs a WebSocket server for a test and turns its callbacks into a log that the test can query.
 * The constructor installs the connection callback, which registers each new socket under its id
 * and gives it a message callback; both append events through one recording function. Queries copy
 * or count under the same mutex, and the bounded waits repeat such queries until they hold or time
 * runs out. Callbacks are in place before listening starts, so no early connection goes
 * unrecorded.
 */
#include "ServerHarness.h"

#include <algorithm>

namespace ws::test
{

ServerHarness::ServerHarness() : ServerHarness(Options()) {}

ServerHarness::ServerHarness(const Options& options)
    : options_(options),
      server_(options.port, "127.0.0.1", options.backlog, options.maxConnections, options.handshakeTimeoutSecs),
      hook_([](WebSocket& socket, const std::string&, const WebSocketMessage& message) {
          if (message.binary)
              socket.sendBinary(message.str);
          else
              socket.sendText(message.str);
      })
{
    server_.setMaxMessageSize(options.maxMessageSize);
    server_.setOnConnectionCallback([this](std::weak_ptr<WebSocket> weak, std::shared_ptr<ConnectionState> state) {
        auto socket = weak.lock();
        // A connection already gone by now leaves no id, socket entry or event.
        if (!socket)
            return;
        const std::string id = state->getId();
        {
            // The id and socket are stored before Connected is logged, so a test that sees the
            // event can already look the socket up. The scope must end before record(), which
            // takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(id);
            sockets_[id] = weak;
        }
        record(Event(Kind::Connected, id));
        if (options_.pingIntervalSecs > 0)
            socket->setPingInterval(options_.pingIntervalSecs);
        // Captures the weak pointer: a shared one held by the socket's own callback would keep the
        // socket alive.
        socket->setOnMessageCallback([this, weak, id](const WebSocketMessage& message) {
            Event event(Kind::Open, id);
            switch (message.type)
            {
            case MessageType::Open:
                event.headers = message.openHeaders;
                break;
            case MessageType::Message:
                event.kind = Kind::Message;
                event.data = message.str;
                event.binary = message.binary;
                break;
            case MessageType::Close:
                event.kind = Kind::Close;
                event.closeCode = message.closeCode;
                event.reason = message.closeReason;
                break;
            case MessageType::Error:
                event.kind = Kind::Error;
                event.reason = message.errorReason;
                break;
            default:
                // Other message types are neither logged nor passed to the hook.
                return;
            }
            record(std::move(event));
            if (message.type == MessageType::Message)
            {
                // The hook is copied under the lock and called after it is released, so a hook may
                // query the log or replace itself without deadlocking. A replacement takes effect
                // from the next message.
                MessageHook hook;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    hook = hook_;
                }
                auto self = weak.lock();
                if (hook && self)
                    hook(*self, id, message);
            }
        });
    });
}

ServerHarness::~ServerHarness()
{
    // Members declared after server_ are destroyed before it, among them the mutex and the log its
    // callbacks use, so the server is stopped while they still exist.
    server_.stop();
}

bool ServerHarness::start()
{
    auto [ok, reason] = server_.listen();
    if (!ok)
    {
        listenError_ = reason;
        return false;
    }
    server_.start();
    return true;
}

void ServerHarness::setMessageHook(MessageHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void ServerHarness::record(Event event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<ServerHarness::Event> ServerHarness::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<ServerHarness::Event> ServerHarness::eventsOf(const std::string& connectionId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> result;
    for (const auto& e : events_)
        if (e.connectionId == connectionId)
            result.push_back(e);
    return result;
}

size_t ServerHarness::count(const std::string& connectionId, Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
        return e.connectionId == connectionId && e.kind == kind;
    }));
}

size_t ServerHarness::countAll(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.kind == kind; }));
}

std::vector<std::string> ServerHarness::connectionIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
}

std::shared_ptr<WebSocket> ServerHarness::socket(const std::string& connectionId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(connectionId);
    // An unknown id and a socket that has since been destroyed both give nullptr.
    return it == sockets_.end() ? nullptr : it->second.lock();
}

std::string ServerHarness::waitForConnection(size_t n, std::chrono::milliseconds timeout) const
{
    std::string id;
    waitUntil(timeout, [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ids_.size() < n)
            return false;
        // With n = 2 and one id logged the check fails; once a second arrives, ids_[1] is taken. A
        // timeout leaves id empty.
        id = ids_[n - 1];
        return true;
    });
    return id;
}

bool ServerHarness::waitForCount(const std::string& connectionId, Kind kind, size_t n, std::chrono::milliseconds timeout) const
{
    // Tests for at least n, since several events can arrive between two checks. count() locks for
    // itself, so no lock is held here.
    return waitUntil(timeout, [&] { return count(connectionId, kind) >= n; });
}

} // namespace ws::test
