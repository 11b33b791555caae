#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

/*  A real WebSocket client for the tests (Boost.Beast, kept inside the .cpp), with every call bounded in
    time. It talks as an editor does, and it can misbehave as no browser would: a bare TCP connection with
    the handshake made separately (or never), raw bytes, messages cut into frames of a chosen size.
    Free of JUCE and gtest: the WebSocket layer's tests (built alone for ThreadSanitizer) and the fuzz
    targets use it as well as the tests against the real program.
    Threads: one thread at a time uses a client (a test may hand one to a helper thread, never share it);
    no locks inside. */
class WsTestClient
{
public:
    /** A time limit, in milliseconds or as any std::chrono duration. */
    struct Timeout
    {
        Timeout (int milliseconds) : ms (milliseconds) {}
        template <typename Rep, typename Period>
        Timeout (std::chrono::duration<Rep, Period> limit)
            : ms ((int) std::chrono::duration_cast<std::chrono::milliseconds> (limit).count()) {}
        int ms;
    };

    /** Extra request headers of the handshake, by name as sent (an Origin header in any letter case). */
    using Headers = std::map<std::string, std::string>;

    struct Frame
    {
        enum Kind { text, binary, closed, timedOut, failed };
        Kind kind = failed;
        std::string data;        // the message; for `failed`, what went wrong
        int closeCode = 0;       // for `closed`: the close frame the server sent
        std::string closeReason;

        bool isText() const    { return kind == text; }
        bool isBinary() const  { return kind == binary; }
        bool isMessage() const { return kind == text || kind == binary; }
        bool isClosed() const  { return kind == closed; }
        std::string type() const;    // the "type" of a JSON text frame, "" otherwise
        std::string error() const;   // why no message came, "" for a message
    };

    WsTestClient();
    ~WsTestClient();
    WsTestClient (const WsTestClient&) = delete;
    WsTestClient& operator= (const WsTestClient&) = delete;

    /** TCP connection and WebSocket handshake to ws://127.0.0.1:port, with extra request headers. */
    bool connect (int port, const Headers& headers = {}, Timeout timeout = 10000);
    /** A TCP connection alone, for raw bytes or a handshake later. */
    bool connectTcp (int port, Timeout timeout = 10000);
    /** The WebSocket handshake on a connection made with connectTcp. */
    bool handshake (int port, const Headers& headers = {}, Timeout timeout = 10000);
    /** What the last failed connect, handshake, send or close said. */
    std::string lastError() const;

    /** Outgoing messages are cut into frames of this many bytes; 0 (the default) sends each message as
        one frame. */
    void setFragmentSize (size_t bytes);

    bool sendText (const std::string& text, Timeout timeout = 30000);
    bool sendBinary (const std::string& data, Timeout timeout = 30000);
    /** Bytes straight onto the TCP connection. */
    bool writeRaw (const std::string& bytes, Timeout timeout = 10000);

    /** The next message, or why none came. A read that timed out stays pending: the next call goes on
        waiting for the same message. */
    Frame read (Timeout timeout = 10000);
    /** Reads until a text frame of that "type" arrives, skipping others (broadcasts). */
    Frame readType (const std::string& type, Timeout timeout = 10000);
    /** Sets room aside for the next message read when its size is known in advance (a render reply), so
        that taking in a large reply sent in many frames costs no copies into ever bigger buffers. */
    void expectMessageBytes (size_t bytes);

    /** The close handshake with code 1000 and no reason, then the connection is dropped. */
    bool close (Timeout timeout = 10000);
    /** The close handshake with that code and reason, then the connection is dropped. */
    bool close (uint16_t code, const std::string& reason, Timeout timeout = 10000);
    /** Drops the TCP connection without a close handshake. */
    void drop();
    /** Reads until the server closes the TCP connection; true if it did within the time. `received`
        gets what arrived. */
    bool waitForTcpClose (Timeout timeout, std::string* received = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
