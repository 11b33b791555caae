#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

/*  A real WebSocket client for the tests (Boost.Beast), with every operation bounded in time.
    Test thread only; Beast stays inside the .cpp. */
class WsTestClient
{
public:
    struct Frame
    {
        enum Kind { text, binary, closed, timedOut, failed };
        Kind kind = failed;
        std::string data;
        int closeCode = 0;
        std::string closeReason;

        bool isText() const { return kind == text; }
        std::string type() const;   // the "type" of a JSON text frame, "" otherwise
    };

    WsTestClient();
    ~WsTestClient();

    /** Connects to ws://127.0.0.1:port; sends an Origin header when one is given. */
    bool connect (int port, std::optional<std::string> origin = {}, int timeoutMs = 5000, const std::string& originHeaderName = "Origin");
    bool sendText (const std::string& text, int timeoutMs = 30000);
    bool sendBinary (const std::string& data, int timeoutMs = 30000);
    Frame read (int timeoutMs = 5000);
    /** Sets room aside for the next message read when its size is known in advance (a render reply), so
        that taking in a large reply sent in many frames costs no copies into ever bigger buffers. */
    void expectMessageBytes (size_t bytes);
    /** Reads until a text frame of that "type" arrives, skipping others (broadcasts). */
    Frame readType (const std::string& type, int timeoutMs = 5000);
    void close (int timeoutMs = 2000);
    /** Drops the TCP connection without a close handshake. */
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
