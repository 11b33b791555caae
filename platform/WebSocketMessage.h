// WebSocketMessage: one event of one WebSocket connection, as handed to the owner's message callback.
// Built by WebSocket on the connection's own thread and passed by const reference; it lives only for
// the duration of the callback. For a Message event `str` refers to the connection's read buffer (no
// copy, even for very large messages): copy the payload, or take it over with takePayload, if it must
// outlive the callback. No locks: the object is never shared between threads.
// CaseInsensitiveLess / HeaderMap: the ordering used for HTTP header names (ASCII, case ignored).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace ws
{

struct CaseInsensitiveLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
        });
    }

private:
    static unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c; }
};

// HTTP header name -> value; names are compared without regard to case. Repeated headers are joined
// with ", " in the order they arrived.
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Message, Open, Close and Error are delivered. Ping, Pong and Fragment are never delivered by this
// layer (pongs are answered automatically, fragments are reassembled); they exist so code written
// against the wider event set still compiles.
enum class MessageType
{
    Message,
    Open,
    Close,
    Error,
    Ping,
    Pong,
    Fragment
};

struct WebSocketMessage
{
    WebSocketMessage(MessageType eventType, const std::string& payload) : type(eventType), str(payload) {}
    // A Message event whose payload the handler may take over (the connection's read buffer).
    WebSocketMessage(MessageType eventType, std::string& payload) : type(eventType), str(payload), takeable_(&payload) {}

    // Message: the payload moved out of the connection's read buffer, without copying it; `str` is empty
    // afterwards. For a large upload that must outlive the callback. Other events: a copy of `str`.
    std::string takePayload() const { return takeable_ != nullptr ? std::move(*takeable_) : str; }

    MessageType type;
    const std::string& str;   // Message: the whole payload (text or binary); empty for other events
    bool binary = false;      // Message: true for a binary message
    HeaderMap openHeaders;    // Open: the headers of the HTTP upgrade request
    uint16_t closeCode = 0;   // Close: code sent by the peer, or the code we closed with (1006: dropped)
    std::string closeReason;  // Close
    std::string errorReason;  // Error: why the handshake failed

private:
    std::string* takeable_ = nullptr;
};

} // namespace ws
