#include "WsTestClient.h"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <optional>
#include "platform/HugePages.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsTestClient::Impl
{
    net::io_context io { 1 };
    std::unique_ptr<websocket::stream<beast::tcp_stream>> stream;
    size_t fragmentSize = 0;
    std::string error; // what the last failed call said

    std::string message; // the message being read
    std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readBuffer; // over message, during one read
    bool readPending = false, readDone = false;
    beast::error_code readResult;

    tcp::socket& socket() { return beast::get_lowest_layer (*stream).socket(); }

    void applyFragmentSize()
    {
        stream->auto_fragment (fragmentSize != 0);
        // Without fragments, a message is still masked in pieces: a megabyte at a time, not 4 KiB.
        stream->write_buffer_bytes (fragmentSize != 0 ? fragmentSize : 1024 * 1024);
    }

    // Reads the next message piece by piece into `message`, as a browser takes it in: once a frame's header
    // is in, room for the rest of its payload is made at once (marked for huge pages), so a large reply is
    // neither copied into ever bigger buffers nor copied out at the end.
    void readMessage()
    {
        constexpr std::size_t piece = 256 * 1024;
        const auto frameRest = stream->read_size_hint (piece);
        if (message.capacity() - message.size() < frameRest)
            HugePages::grow (message, std::max (message.size() + frameRest, 2 * message.capacity()));
        readBuffer.emplace (message);
        stream->async_read_some (*readBuffer, std::min (frameRest, piece), [this] (beast::error_code ec, std::size_t)
        {
            readBuffer.reset();
            if (! ec && ! stream->is_message_done())
                return readMessage();
            readResult = ec;
            readDone = true;
        });
    }

    // Runs the io_context until the operation finished or the time is up; then, for operations that
    // cannot be resumed, the socket is cancelled.
    bool runFor (Timeout timeout, const bool& done, bool cancelOnTimeout = true)
    {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeout.ms);
        while (! done && std::chrono::steady_clock::now() < deadline)
            io.run_one_until (deadline);
        if (! done && cancelOnTimeout)
        {
            beast::get_lowest_layer (*stream).cancel();
            io.restart();
            io.run_for (std::chrono::milliseconds (500));
        }
        return done;
    }

    // Starts an operation with start (handler) and runs it until it completed or the time is up. Its
    // result, timed_out when it did not complete; what failed is kept for lastError(). The handler owns
    // what it writes, so an operation that outlives the call harms nothing.
    template <typename Start>
    beast::error_code run (const char* what, Timeout timeout, Start&& start)
    {
        if (stream == nullptr)
        {
            error = std::string (what) + ": not connected";
            return net::error::not_connected;
        }
        struct Outcome { bool done = false; beast::error_code result; };
        auto outcome = std::make_shared<Outcome>();
        start ([outcome] (beast::error_code ec, auto&&...)
        {
            outcome->result = ec;
            outcome->done = true;
        });
        const auto result = runFor (timeout, outcome->done) ? outcome->result : beast::error_code (net::error::timed_out);
        if (result)
            error = std::string (what) + ": " + result.message();
        return result;
    }

    bool write (const std::string& data, bool binary, Timeout timeout)
    {
        if (stream != nullptr)
            stream->binary (binary);
        return ! run ("send", timeout, [&] (auto handler) { stream->async_write (net::buffer (data), handler); });
    }
};

std::string WsTestClient::Frame::type() const
{
    if (kind != text)
        return {};
    const auto key = data.find ("\"type\": \"");
    if (key == std::string::npos)
        return {};
    const auto start = key + 9;
    return data.substr (start, data.find ('"', start) - start);
}

std::string WsTestClient::Frame::error() const
{
    switch (kind)
    {
        case text:
        case binary:   return {};
        case closed:   return "closed with " + std::to_string (closeCode) + " \"" + closeReason + "\"";
        case timedOut: return "timed out";
        case failed:   break;
    }
    return data.empty() ? "failed" : data;
}

WsTestClient::WsTestClient() : impl (std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() { drop(); }

bool WsTestClient::connect (int port, const Headers& headers, Timeout timeout)
{
    return connectTcp (port, timeout) && handshake (port, headers, timeout);
}

bool WsTestClient::connectTcp (int port, Timeout timeout)
{
    drop();
    impl->stream = std::make_unique<websocket::stream<beast::tcp_stream>> (impl->io);
    impl->stream->read_message_max (0);
    impl->applyFragmentSize();
    const tcp::endpoint endpoint (net::ip::make_address ("127.0.0.1"), (unsigned short) port);
    return ! impl->run ("connect", timeout, [&] (auto handler) { impl->socket().async_connect (endpoint, handler); });
}

bool WsTestClient::handshake (int port, const Headers& headers, Timeout timeout)
{
    if (impl->stream != nullptr)
        impl->stream->set_option (websocket::stream_base::decorator ([headers] (websocket::request_type& request)
        {
            for (const auto& [name, value] : headers)
                request.set (name, value);
        }));
    return ! impl->run ("handshake", timeout, [&] (auto handler)
    {
        impl->stream->async_handshake ("127.0.0.1:" + std::to_string (port), "/", handler);
    });
}

std::string WsTestClient::lastError() const { return impl->error; }

void WsTestClient::setFragmentSize (size_t bytes)
{
    impl->fragmentSize = bytes;
    if (impl->stream != nullptr)
        impl->applyFragmentSize();
}

bool WsTestClient::sendText (const std::string& text, Timeout timeout)   { return impl->write (text, false, timeout); }
bool WsTestClient::sendBinary (const std::string& data, Timeout timeout) { return impl->write (data, true, timeout); }

bool WsTestClient::writeRaw (const std::string& bytes, Timeout timeout)
{
    return ! impl->run ("raw write", timeout, [&] (auto handler) { net::async_write (impl->socket(), net::buffer (bytes), handler); });
}

WsTestClient::Frame WsTestClient::read (Timeout timeout)
{
    Frame frame;
    if (impl->stream == nullptr)
    {
        frame.data = "not connected";
        return frame;
    }

    // A read that timed out stays pending (cancelling it would break the stream): the next call goes on
    // waiting for the same frame.
    if (! impl->readPending)
    {
        impl->readPending = true;
        impl->readDone = false;
        impl->message.clear(); // keeps what expectMessageBytes set aside
        impl->readMessage();
    }

    if (! impl->runFor (timeout, impl->readDone, false))
    {
        frame.kind = Frame::timedOut;
        return frame;
    }
    impl->readPending = false;

    const auto result = impl->readResult;
    if (result == websocket::error::closed)
    {
        const auto& reason = impl->stream->reason();
        frame.kind = Frame::closed;
        frame.closeCode = reason.code;
        frame.closeReason = std::string (reason.reason.data(), reason.reason.size());
        return frame;
    }
    if (result)
    {
        frame.kind = Frame::failed;
        frame.data = result.message();
        return frame;
    }
    frame.kind = impl->stream->got_text() ? Frame::text : Frame::binary;
    frame.data = std::move (impl->message);
    impl->message = {};
    return frame;
}

void WsTestClient::expectMessageBytes (size_t bytes)
{
    if (! impl->readPending && impl->message.capacity() < bytes)
        HugePages::grow (impl->message, bytes);
}

WsTestClient::Frame WsTestClient::readType (const std::string& type, Timeout timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeout.ms);
    for (;;)
    {
        const auto left = (int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        auto frame = read (std::max (left, 1));
        if (! frame.isMessage())
            return frame;
        if (frame.type() == type)
            return frame;
    }
}

bool WsTestClient::close (Timeout timeout)
{
    return close (1000, {}, timeout);
}

bool WsTestClient::close (uint16_t code, const std::string& reason, Timeout timeout)
{
    if (impl->stream == nullptr)
        return false;
    const auto result = impl->run ("close", timeout, [&] (auto handler)
    {
        impl->stream->async_close (websocket::close_reason (static_cast<websocket::close_code> (code), reason), handler);
    });
    drop();
    return ! result;
}

void WsTestClient::drop()
{
    if (impl->stream == nullptr)
        return;
    beast::error_code ignored;
    impl->socket().close (ignored);
    // Let a pending read finish (aborted) before its stream goes.
    impl->io.restart();
    impl->io.run_for (std::chrono::milliseconds (200));
    impl->readPending = false;
    impl->stream.reset();
}

bool WsTestClient::waitForTcpClose (Timeout timeout, std::string* received)
{
    auto data = std::make_shared<std::string>();
    const auto result = impl->run ("wait for the TCP close", timeout, [&] (auto handler)
    {
        net::async_read (impl->socket(), net::dynamic_buffer (*data), [data, handler] (beast::error_code ec, std::size_t n) mutable
        {
            handler (ec, n);
        });
    });
    if (received != nullptr)
        *received = *data;
    return result == net::error::eof || result == net::error::connection_reset;
}
