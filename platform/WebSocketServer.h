// WebSocketServer: accepts WebSocket connections on one IPv4 address and port.
// Owned by the program's bridge server object. Any thread may call its members except that stop() (and
// so the destructor) must not be called from inside one of this server's callbacks.
// Threads: listen() binds on the caller's thread; start() launches the accept thread, which admits each
// TCP connection (up to maxConnections at once, counting those still in their handshake; more are closed
// at once), assigns it the next ConnectionState id and starts one thread per connection (see WebSocket).
// The connection callback runs on that connection's thread, before the handshake.
// One mutex guards the connection list, the connection callback and the lifecycle flags; it is never
// held while user code runs.
#pragma once

#include "ConnectionState.h"
#include "WebSocket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ws
{

enum class AddressFamily
{
    IPv4 // the only family supported
};

class WebSocketServer
{
public:
    static constexpr uint64_t kDefaultMaxMessageSize = 1073741824; // 1 GiB
    static constexpr size_t kDefaultMaxConnections = 128;
    // The listen backlog holds connections the accept thread has not taken yet. It matches the
    // connection limit so that a burst of that many clients connecting at once is queued whole: with a
    // short queue the kernel drops the surplus SYNs and those clients retry after 1, 3, 7... seconds,
    // past the handshake timeout.
    static constexpr int kDefaultBacklog = static_cast<int>(kDefaultMaxConnections);

    using OnConnectionCallback = std::function<void(std::weak_ptr<WebSocket>, std::shared_ptr<ConnectionState>)>;

    // port 0 picks a free port (see getPort()). Arguments are checked by listen().
    explicit WebSocketServer(int port,
                             const std::string& host = "127.0.0.1",
                             int backlog = kDefaultBacklog,
                             size_t maxConnections = kDefaultMaxConnections,
                             int handshakeTimeoutSecs = 3,
                             AddressFamily addressFamily = AddressFamily::IPv4);
    ~WebSocketServer(); // stop()

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Applies to connections accepted afterwards.
    void setOnConnectionCallback(OnConnectionCallback callback);

    // Binds (SO_REUSEADDR) and listens. On failure: false and a readable reason, e.g.
    // "cannot bind 127.0.0.1:41890: Address already in use". Also ignores SIGPIPE for the process.
    std::pair<bool, std::string> listen();

    // Starts accepting on the accept thread. Does nothing unless listen() succeeded.
    void start();

    // Stops accepting, closes every connection (1001 "Server shutting down"; handshakes in progress get
    // an Error), waits for each connection to deliver its Close and end (bounded: the close handshake
    // times out after handshakeTimeoutSecs), then joins all threads. Idempotent; the server cannot be
    // started again afterwards.
    void stop();

    // Connections whose Open was delivered and whose Close was not yet.
    std::vector<std::shared_ptr<WebSocket>> getClients();

    // The bound port once listen() succeeded (the real one when constructed with port 0), else the
    // port given to the constructor.
    int getPort() const;

    // Largest accepted message, in bytes; a bigger one closes its connection with 1009
    // "message too big". Applies to connections accepted afterwards.
    void setMaxMessageSize(uint64_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ws
