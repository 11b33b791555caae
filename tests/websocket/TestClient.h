// TestClient: a small blocking client for the WebSocket layer's tests, either a real WebSocket client
// or a raw TCP connection (to misbehave during the handshake).
// Owned by one test; not thread-safe: one thread uses a client at a time (a test may hand a client to
// a helper thread, never share it). Every call is bounded by a timeout; on timeout the connection is
// dropped and the call reports failure. No locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ws::test
{

class TestClient
{
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kDefaultTimeout{10000};

    struct Received
    {
        bool ok = false;           // a whole message arrived
        bool binary = false;
        std::string data;
        bool closed = false;       // the server closed the WebSocket (close frame received)
        uint16_t closeCode = 0;
        std::string closeReason;
        std::string error;         // what went wrong when !ok
    };

    TestClient();
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // WebSocket handshake against 127.0.0.1:port with extra request headers.
    bool connect(int port, const std::map<std::string, std::string>& headers = {}, Timeout timeout = kDefaultTimeout);
    // The WebSocket handshake alone, on a connection made with connectTcp.
    bool handshake(int port, const std::map<std::string, std::string>& headers = {}, Timeout timeout = kDefaultTimeout);
    std::string lastError() const;

    // Outgoing messages are split into frames of this many bytes (0 = one frame per message).
    void setFragmentSize(std::size_t bytes);

    bool sendText(const std::string& text, Timeout timeout = kDefaultTimeout);
    bool sendBinary(const std::string& data, Timeout timeout = kDefaultTimeout);
    Received read(Timeout timeout = kDefaultTimeout);
    // Sends a close frame and waits for the server's reply.
    bool close(uint16_t code, const std::string& reason, Timeout timeout = kDefaultTimeout);
    // Closes the TCP socket at once, without a close frame.
    void drop();

    // Raw TCP, no handshake.
    bool connectTcp(int port, Timeout timeout = kDefaultTimeout);
    bool writeRaw(const std::string& bytes, Timeout timeout = kDefaultTimeout);
    // Reads until the server closes the connection; true if it did within the timeout. `received`
    // collects what arrived.
    bool waitForTcpClose(Timeout timeout, std::string* received = nullptr);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ws::test
