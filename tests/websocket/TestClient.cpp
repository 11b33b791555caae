/*
 * Gives tests a blocking client built from asynchronous Beast and Asio operations. Each network
 * call starts one operation and runs the io_context on the calling thread until the handler has
 * stored its result or the timeout passes. A full connection is a TCP connect followed by the
 * WebSocket handshake; the raw calls work on the same socket beneath the WebSocket stream, so a
 * test can stop after the TCP step and send bytes of its own. A timeout closes that socket, so
 * later calls need a new connection.
 */
#include "TestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace ws::test
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Holds the Asio state so that the header needs no Boost. The io_context is declared before the
// stream that uses it, and is therefore destroyed after it.
class TestClient::Impl
{
public:
    net::io_context ioc{1};
    websocket::stream<beast::tcp_stream> ws{ioc};
    std::string error;

    tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

    // Runs the operation started by `start` until its handler has run or the timeout passed; on
    // timeout the socket is closed so that the operation ends, and false is returned.
    template <typename Start>
    bool runBounded(Timeout timeout, Start&& start)
    {
        bool done = false;
        start(done);
        // An io_context that ran out of work in an earlier call stays stopped, and run_for() would
        // return at once without this restart. The handler cannot have run yet, as handlers run
        // only inside the run calls.
        ioc.restart();
        // Returns as soon as no work is left, so a quick operation does not use up the timeout.
        ioc.run_for(timeout);
        if (done)
            return true;
        error = "timed out";
        beast::error_code ignored;
        socket().close(ignored);
        ioc.restart();
        // Closing the socket makes the pending operation finish with an error, and its handler
        // still has to run here: it writes to `done` and to the caller's locals by reference,
        // which would dangle if it ran in a later call.
        ioc.run();
        return false;
    }

    bool connectTcp(int port, Timeout timeout)
    {
        beast::error_code result;
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        const bool finished = runBounded(timeout, [&](bool& done) {
            socket().async_connect(endpoint, [&](beast::error_code ec) {
                result = ec;
                done = true;
            });
        });
        // After a timeout `result` only holds the outcome of the forced close, so the "timed out"
        // text is kept.
        if (finished && result)
            error = "connect: " + result.message();
        return finished && !result;
    }

    bool handshake(int port, const std::map<std::string, std::string>& headers, Timeout timeout)
    {
        // The stream keeps the decorator, so it owns a copy of the headers. set() replaces a field
        // of the same name instead of adding a second one.
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers)
                req.set(name, value);
        }));
        // Zero lifts Beast's limit on incoming message size, so large replies are not refused on
        // the client side.
        ws.read_message_max(0);
        beast::error_code result;
        const bool finished = runBounded(timeout, [&](bool& done) {
            ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code ec) {
                result = ec;
                done = true;
            });
        });
        if (finished && result)
            error = "handshake: " + result.message();
        return finished && !result;
    }

    bool write(const std::string& data, bool binary, Timeout timeout)
    {
        // The stream remembers this mode between messages, so it is set before every write.
        ws.binary(binary);
        beast::error_code result;
        const bool finished = runBounded(timeout, [&](bool& done) {
            // The buffer only refers to `data`; that is enough because runBounded() does not
            // return before the operation has ended.
            ws.async_write(net::buffer(data), [&](beast::error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
        });
        if (finished && result)
            error = "write: " + result.message();
        return finished && !result;
    }

    Received read(Timeout timeout)
    {
        Received received;
        // Incoming bytes go straight into received.data. A failed read may leave some there, so
        // `ok` decides whether they form a message.
        auto buffer = net::dynamic_buffer(received.data);
        beast::error_code result;
        const bool finished = runBounded(timeout, [&](bool& done) {
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
        });
        if (!finished)
        {
            received.error = "read timed out";
            return received;
        }
        // Reported when a close frame arrived; a connection lost without one falls through to the
        // general error below.
        if (result == websocket::error::closed)
        {
            received.closed = true;
            received.closeCode = static_cast<uint16_t>(ws.reason().code);
            received.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            received.error = "closed";
            return received;
        }
        if (result)
        {
            received.error = result.message();
            return received;
        }
        received.ok = true;
        received.binary = ws.got_binary();
        return received;
    }
};

TestClient::TestClient() : impl_(std::make_unique<Impl>()) {}

TestClient::~TestClient()
{
    drop();
}

bool TestClient::connect(int port, const std::map<std::string, std::string>& headers, Timeout timeout)
{
    // The handshake is tried only if TCP connected. Each step gets the full timeout, so with 10000
    // ms the call may take nearly 20000 ms.
    return impl_->connectTcp(port, timeout) && impl_->handshake(port, headers, timeout);
}

std::string TestClient::lastError() const { return impl_->error; }

void TestClient::setFragmentSize(std::size_t bytes)
{
    // With 1000 bytes, a 2500-byte message goes out as frames of 1000, 1000 and 500. Beast rejects
    // a write buffer below 8 bytes with an exception. Zero turns splitting off and leaves the
    // buffer size as it was.
    impl_->ws.auto_fragment(bytes != 0);
    if (bytes != 0)
        impl_->ws.write_buffer_bytes(bytes);
}

bool TestClient::sendText(const std::string& text, Timeout timeout) { return impl_->write(text, false, timeout); }
bool TestClient::sendBinary(const std::string& data, Timeout timeout) { return impl_->write(data, true, timeout); }
TestClient::Received TestClient::read(Timeout timeout) { return impl_->read(timeout); }

bool TestClient::close(uint16_t code, const std::string& reason, Timeout timeout)
{
    beast::error_code result;
    const bool finished = impl_->runBounded(timeout, [&](bool& done) {
        // Messages still arriving before the server's close frame are discarded. The reason must
        // fit in 123 bytes: a control frame carries at most 125, and the code takes two.
        impl_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [&](beast::error_code ec) {
            result = ec;
            done = true;
        });
    });
    if (finished && result)
        impl_->error = "close: " + result.message();
    return finished && !result;
}

void TestClient::drop()
{
    beast::error_code ignored;
    impl_->socket().close(ignored);
}

bool TestClient::connectTcp(int port, Timeout timeout) { return impl_->connectTcp(port, timeout); }
bool TestClient::handshake(int port, const std::map<std::string, std::string>& headers, Timeout timeout)
{
    return impl_->handshake(port, headers, timeout);
}

bool TestClient::writeRaw(const std::string& bytes, Timeout timeout)
{
    beast::error_code result;
    const bool finished = impl_->runBounded(timeout, [&](bool& done) {
        // Writes to the TCP socket directly, so the bytes get no frame header or masking.
        net::async_write(impl_->socket(), net::buffer(bytes), [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
    });
    return finished && !result;
}

bool TestClient::waitForTcpClose(Timeout timeout, std::string* received)
{
    std::string data;
    auto buffer = net::dynamic_buffer(data);
    beast::error_code result;
    const bool finished = impl_->runBounded(timeout, [&](bool& done) {
        // Without a completion condition this keeps reading until an error ends it, so the
        // server's close shows up as eof or a reset. Any other error counts as failure.
        net::async_read(impl_->socket(), buffer, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
    });
    // Filled in on failure too, so a test can inspect what came before a timeout.
    if (received)
        *received = data;
    return finished && (result == net::error::eof || result == net::error::connection_reset);
}

} // namespace ws::test
