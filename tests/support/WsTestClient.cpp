#include "WsTestClient.h"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include "platform/HugePages.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsTestClient::Impl
{
    net::io_context io;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> stream;

    std::string message; // the message being read
    std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readBuffer; // over message, during one read
    bool readPending = false, readDone = false;
    beast::error_code readResult;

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
    bool runFor (int timeoutMs, const bool& done, bool cancelOnTimeout = true)
    {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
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

    bool write (const std::string& data, bool binary, int timeoutMs)
    {
        if (stream == nullptr)
            return false;
        stream->binary (binary);
        bool done = false;
        beast::error_code result;
        stream->async_write (net::buffer (data), [&] (beast::error_code ec, std::size_t) { result = ec; done = true; });
        return runFor (timeoutMs, done) && ! result;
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

WsTestClient::WsTestClient() : impl (std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() { drop(); }

bool WsTestClient::connect (int port, std::optional<std::string> origin, int timeoutMs, const std::string& originHeaderName)
{
    impl->stream = std::make_unique<websocket::stream<beast::tcp_stream>> (impl->io);
    impl->stream->read_message_max (0);
    impl->stream->auto_fragment (false);
    impl->stream->write_buffer_bytes (1024 * 1024); // masked a megabyte at a time, not 4 KiB
    impl->stream->set_option (websocket::stream_base::decorator ([origin, originHeaderName] (websocket::request_type& request)
    {
        if (origin)
            request.set (originHeaderName, *origin);
    }));

    bool done = false;
    beast::error_code result = net::error::timed_out;
    const tcp::endpoint endpoint (net::ip::make_address ("127.0.0.1"), (unsigned short) port);
    beast::get_lowest_layer (*impl->stream).async_connect (endpoint, [&] (beast::error_code ec)
    {
        if (ec) { result = ec; done = true; return; }
        impl->stream->async_handshake ("127.0.0.1:" + std::to_string (port), "/", [&] (beast::error_code ec2)
        {
            result = ec2;
            done = true;
        });
    });
    return impl->runFor (timeoutMs, done) && ! result;
}

bool WsTestClient::sendText (const std::string& text, int timeoutMs)   { return impl->write (text, false, timeoutMs); }
bool WsTestClient::sendBinary (const std::string& data, int timeoutMs) { return impl->write (data, true, timeoutMs); }

WsTestClient::Frame WsTestClient::read (int timeoutMs)
{
    Frame frame;
    if (impl->stream == nullptr)
        return frame;

    // A read that timed out stays pending (cancelling it would break the stream): the next call goes
    // on waiting for the same frame.
    if (! impl->readPending)
    {
        impl->readPending = true;
        impl->readDone = false;
        impl->message.clear(); // keeps what expectMessageBytes set aside
        impl->readMessage();
    }

    if (! impl->runFor (timeoutMs, impl->readDone, false))
    {
        frame.kind = Frame::timedOut;
        return frame;
    }
    impl->readPending = false;

    const auto result = impl->readResult;
    if (result == websocket::error::closed)
    {
        frame.kind = Frame::closed;
        frame.closeCode = impl->stream->reason().code;
        frame.closeReason = std::string (impl->stream->reason().reason.c_str());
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

WsTestClient::Frame WsTestClient::readType (const std::string& type, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        const auto left = (int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        auto frame = read (std::max (left, 1));
        if (frame.kind != Frame::text && frame.kind != Frame::binary)
            return frame;
        if (frame.type() == type)
            return frame;
    }
}

void WsTestClient::close (int timeoutMs)
{
    if (impl->stream == nullptr)
        return;
    bool done = false;
    impl->stream->async_close (websocket::close_code::normal, [&] (beast::error_code) { done = true; });
    impl->runFor (timeoutMs, done);
    drop();
}

void WsTestClient::drop()
{
    if (impl->stream == nullptr)
        return;
    beast::error_code ignored;
    beast::get_lowest_layer (*impl->stream).socket().close (ignored);
    // Let a pending read finish (aborted) before its stream goes.
    impl->io.restart();
    impl->io.run_for (std::chrono::milliseconds (200));
    impl->readPending = false;
    impl->stream.reset();
}
