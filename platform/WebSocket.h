// WebSocket: one accepted WebSocket connection on the server side.
// Created by WebSocketServer, which owns it through a shared_ptr and runs it on a thread of its own
// (one thread per connection). That thread runs the connection's private io_context and is the only
// thread that touches the socket, the write queue and the ping timer; it delivers, in order, the
// server's connection callback, then Open (or Error if the handshake fails), every Message, and
// exactly one Close for a connection that opened. Nothing is delivered after Close or Error.
// Owners get a weak_ptr; the object may outlive the server, in which case every call is a harmless no-op.
// Any thread may call setOnMessageCallback, setPingInterval, sendText, sendBinary, close and
// getReadyState: sends and close are posted to the connection's thread (never blocking on the network),
// the ready state is an atomic, and a mutex inside guards only the stored message callback.
#pragma once

#include "WebSocketMessage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ws
{

enum class ReadyState
{
    Connecting, // handshake in progress
    Open,       // Open delivered and not closed by its handler; sends are accepted
    Closing,    // close handshake under way; sends are refused
    Closed      // Close (or Error) delivered
};

class WebSocket
{
public:
    using OnMessageCallback = std::function<void(const WebSocketMessage&)>;

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Replaces the event handler. Install it in the server's connection callback to see Open.
    void setOnMessageCallback(OnMessageCallback callback);

    // Sends a ping every `seconds` (0 = never). A peer that has sent nothing at all (no pong, no data)
    // by the following ping is dropped with a Close event of code 1006, reason "ping timeout".
    // The interval restarts after every message handler returns, so a slow handler never counts
    // against the peer.
    void setPingInterval(int seconds);
    int getPingInterval() const;

    // Queue one whole message. False (and nothing sent) unless the connection is Open, which it becomes
    // only after the Open handler has returned without closing it (so the handler itself cannot send).
    // Messages from one thread go out in call order; frames of different messages never interleave.
    bool sendText(const std::string& text);
    bool sendBinary(const std::string& data);
    // One binary message of `head` followed by the `tailSize` bytes at `tail`, written from both buffers
    // as they are (the tail is never copied): `tailOwner` keeps the tail's bytes alive and unchanged
    // until the message has been written or dropped, and is released on the connection's thread.
    bool sendBinary(std::string head, std::shared_ptr<const void> tailOwner, const void* tail, std::size_t tailSize);

    // Starts the close handshake with `code` and `reason` and returns at once. The Close event follows
    // on the connection's thread carrying the same code and reason. Codes that may not be sent on the
    // wire (e.g. 1005, 1006, 1015, anything outside 1000-4999) are replaced by 1000; a reason longer
    // than 123 bytes is cut at a UTF-8 character boundary. No-op once closing or closed.
    // Called before Open, the close starts right after Open has been delivered.
    void close(uint16_t code = 1000, const std::string& reason = std::string());

    ReadyState getReadyState() const;

private:
    friend class WebSocketServer;

    WebSocket(int handshakeTimeoutSecs, uint64_t maxMessageSize);

    // Server side, before the thread starts: take ownership of an accepted TCP socket (native handle).
    // Returns false and closes the handle if it cannot be adopted.
    bool adoptSocket(int nativeHandle, std::string& error);
    // Server side, on the connection's new thread: calls beforeHandshake (the owner's connection
    // callback), runs the handshake and then the connection until it has ended.
    void run(const std::function<void()>& beforeHandshake);
    // Server side, any thread: close with 1001 "Server shutting down" (or abort a handshake).
    void requestShutdown();
    // Server side, any thread: last resort when a connection does not end in time.
    void forceStop();

    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ws
