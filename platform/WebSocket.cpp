#include "WebSocket.h"
#include "HugePages.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace ws
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace
{
// Close codes this layer reports; 1006 and 1005 are never sent on the wire.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseNoStatus = 1005;
constexpr uint16_t kCloseAbnormal = 1006;
constexpr uint16_t kCloseTooBig = 1009;
constexpr uint16_t kCloseInternalError = 1011;

// Bytes asked for per read.
constexpr std::size_t kReadChunk = 128 * 1024;
// Once a frame's header is in, room for this much of its declared payload is set aside at once (address
// space only: pages are used as the bytes arrive), so that a large upload is not copied into ever bigger
// buffers on its way in. Beyond it the buffer grows geometrically with what has arrived.
constexpr std::size_t kTrustedFrameBytes = 256 * 1024 * 1024;
// A message buffer bigger than this is released after delivery instead of being kept for reuse.
constexpr std::size_t kKeptBufferCapacity = 1024 * 1024;
// Frame size for outgoing messages; pings and close frames can go out between frames.
constexpr std::size_t kWriteFrameBytes = 64 * 1024;
// Limits for the HTTP upgrade request.
constexpr std::uint32_t kRequestHeaderLimit = 16 * 1024;

bool isSendableCloseCode(uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A close frame carries at most 123 bytes of reason; cut at a UTF-8 character boundary.
std::string clampCloseReason(const std::string& reason)
{
    constexpr std::size_t kMax = 123;
    if (reason.size() <= kMax)
        return reason;
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80)
        --end;
    return reason.substr(0, end);
}
} // namespace

class WebSocket::Impl
{
public:
    // One queued message: `data`, then (binary only) `tailSize` bytes at `tail`, kept alive by `tailOwner`.
    struct Outgoing
    {
        std::string data;
        bool binary;
        std::shared_ptr<const void> tailOwner;
        const void* tail;
        std::size_t tailSize;
    };

    Impl(int handshakeTimeoutSecs, uint64_t maxMessageSize)
        : handshakeTimeout_(std::chrono::seconds(handshakeTimeoutSecs > 0 ? handshakeTimeoutSecs : 1)),
          maxMessageSize_(maxMessageSize)
    {
    }

    // ---- any thread ---------------------------------------------------------------------------

    void setOnMessageCallback(OnMessageCallback callback)
    {
        auto shared = std::make_shared<const OnMessageCallback>(std::move(callback));
        std::lock_guard<std::mutex> lock(callbackMutex_);
        onMessage_ = std::move(shared);
    }

    void setPingInterval(int seconds)
    {
        pingIntervalSecs_.store(seconds > 0 ? seconds : 0);
        if (state_.load() == ReadyState::Open)
            net::post(ioc_, [this] { armPing(); });
    }

    int getPingInterval() const { return pingIntervalSecs_.load(); }

    bool send(const std::string& data, bool binary)
    {
        return send(Outgoing{data, binary, nullptr, nullptr, 0});
    }

    bool send(Outgoing message)
    {
        if (getReadyState() != ReadyState::Open)
            return false;
        net::post(ioc_, [this, message = std::move(message)]() mutable { enqueue(std::move(message)); });
        return true;
    }

    void close(uint16_t code, const std::string& reason)
    {
        const auto state = state_.load();
        if (state == ReadyState::Closing || state == ReadyState::Closed)
            return;
        // From this moment the connection takes no more sends and leaves the client list, even before the
        // close is carried out on the connection thread.
        closeRequested_.store(true);
        net::post(ioc_, [this, code, reason = clampCloseReason(reason)] { requestClose(code, reason); });
    }

    ReadyState getReadyState() const
    {
        const auto state = state_.load();
        return state == ReadyState::Open && closeRequested_.load() ? ReadyState::Closing : state;
    }

    void requestShutdown()
    {
        net::post(ioc_, [this] {
            shutdownRequested_ = true;
            if (!opened_)
                abortHandshake();
            else
                startClose(kCloseGoingAway, "Server shutting down", false);
        });
    }

    void forceStop() { ioc_.stop(); }

    // ---- server, before the connection thread starts ------------------------------------------

    bool adoptSocket(int nativeHandle, std::string& error)
    {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().assign(tcp::v4(), nativeHandle, ec);
        if (ec)
        {
            ::close(nativeHandle);
            error = ec.message();
            return false;
        }
        return true;
    }

    // ---- connection thread ---------------------------------------------------------------------

    void run(const std::function<void()>& beforeHandshake)
    {
        try
        {
            if (beforeHandshake)
                beforeHandshake();
        }
        catch (const std::exception& e)
        {
            std::cerr << "ws: connection callback threw: " << e.what() << '\n';
        }
        catch (...)
        {
            std::cerr << "ws: connection callback threw\n";
        }

        startHandshake();
        for (;;)
        {
            try
            {
                ioc_.run();
                break;
            }
            catch (const std::exception& e)
            {
                // Only allocation failure can get here (e.g. a huge message); end this connection.
                failInternally(std::string("internal error: ") + e.what());
            }
        }

        // Reached early only through forceStop(): make sure the owner still sees the end.
        if (opened_)
            finish(kCloseAbnormal, "connection stopped");
        else
            failHandshake("connection stopped");
        closeSocket();
        ioc_.restart();
        ioc_.poll(); // lets aborted operations finish; every handler is a no-op by now
        state_.store(ReadyState::Closed);
        setOnMessageCallback(nullptr); // drop whatever the owner's callback captured
    }

private:

    void startHandshake()
    {
        handshakeDeadline_ = std::chrono::steady_clock::now() + handshakeTimeout_;
        auto& tcpStream = beast::get_lowest_layer(ws_);
        tcpStream.expires_at(handshakeDeadline_);
        parser_.emplace();
        parser_->header_limit(kRequestHeaderLimit);
        parser_->body_limit(0);
        http::async_read(tcpStream, httpBuffer_, *parser_, [this](beast::error_code ec, std::size_t) { onRequestRead(ec); });
    }

    void onRequestRead(beast::error_code ec)
    {
        if (ec)
            return failHandshake("reading the upgrade request: " + describe(ec));
        if (shutdownRequested_)
            return failHandshake("server shutting down");
        if (httpBuffer_.size() != 0)
            return failHandshake("data sent before the handshake completed");

        const auto remaining = handshakeDeadline_ - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero())
            return failHandshake("handshake timed out");

        auto& request = parser_->get();
        for (const auto& field : request)
        {
            std::string name(field.name_string());
            std::string value(field.value());
            auto [it, inserted] = openHeaders_.emplace(name, value);
            if (!inserted)
                it->second += ", " + value;
        }

        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining), websocket::stream_base::none(), false});
        ws_.read_message_max(0); // size is enforced here, so the close reason can be ours
        ws_.auto_fragment(true);
        ws_.write_buffer_bytes(kWriteFrameBytes);
        ws_.async_accept(request, [this](beast::error_code acceptEc) { onAccepted(acceptEc); });
    }

    void onAccepted(beast::error_code ec)
    {
        if (ec)
            return failHandshake("websocket handshake: " + describe(ec));
        if (shutdownRequested_)
            return failHandshake("server shutting down");

        parser_.reset();
        // From here on the timeout only bounds the closing handshake.
        ws_.set_option(websocket::stream_base::timeout{handshakeTimeout_, websocket::stream_base::none(), false});
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { awaitingPong_ = false; });

        // The connection is published as open (sendable, listed by getClients) only once its owner has seen
        // the Open event and not closed it there: a connection the owner refuses never gets a broadcast.
        opened_ = true;
        {
            WebSocketMessage open(MessageType::Open, noPayload_);
            open.openHeaders = std::move(openHeaders_);
            deliver(open);
        }
        openHeaders_.clear();
        auto connecting = ReadyState::Connecting;
        state_.compare_exchange_strong(connecting, ReadyState::Open);

        if (pendingClose_)
            return startClose(pendingClose_->first, pendingClose_->second, true);
        armPing();
        readMore();
    }

    void failHandshake(const std::string& reason)
    {
        if (opened_ || handshakeFailed_)
            return;
        handshakeFailed_ = true;
        state_.store(ReadyState::Closed);
        WebSocketMessage error(MessageType::Error, noPayload_);
        error.errorReason = shutdownRequested_ ? "server shutting down" : reason;
        deliver(error);
        closeSocket();
    }

    void abortHandshake()
    {
        // The pending read or accept completes with an error and reports through failHandshake().
        closeSocket();
    }

    void readMore()
    {
        if (closeFrameSent_ || closeDelivered_)
            return;
        // Never let the buffer grow past the limit by more than one byte.
        const uint64_t below = maxMessageSize_ - std::min<uint64_t>(message_.size(), maxMessageSize_);
        const std::size_t limit = below >= kReadChunk ? kReadChunk : static_cast<std::size_t>(below + 1);
        const auto frameRest = static_cast<std::size_t>(
            std::min<uint64_t>({ws_.read_size_hint(limit), below + 1, kTrustedFrameBytes}));
        const std::size_t ask = std::min(limit, frameRest);
        reserveForRead(ask, frameRest);
        readBuffer_.emplace(message_);
        ws_.async_read_some(*readBuffer_, ask, [this](beast::error_code ec, std::size_t n) { onRead(ec, n); });
    }

    // Makes room for the next read (ask bytes) ahead of it: for the rest of the current frame if that is
    // more (frameRest), and otherwise geometrically, as the string itself would grow; the new room is
    // marked for huge pages before it is first written: a large upload otherwise costs a page fault per
    // 4 KiB on arrival.
    void reserveForRead(std::size_t ask, std::size_t frameRest)
    {
        if (message_.capacity() - message_.size() < ask)
            HugePages::grow(message_, std::max(message_.size() + frameRest, 2 * message_.capacity()));
    }

    void onRead(beast::error_code ec, std::size_t bytes)
    {
        readBuffer_.reset();
        if (closeDelivered_)
            return;
        if (ec)
            return onReadFailed(ec);
        if (bytes > 0)
            awaitingPong_ = false;
        if (closeFrameSent_)
            return; // the close operation reads (and discards) whatever the peer still sends
        if (closeStarted_)
        {
            // Flushing our last messages before the close frame: what arrives now is dropped.
            message_.clear();
            return readMore();
        }
        if (message_.size() > maxMessageSize_)
        {
            releaseMessageBuffer();
            return startClose(kCloseTooBig, "message too big", false);
        }
        if (ws_.is_message_done())
        {
            WebSocketMessage message(MessageType::Message, message_);
            message.binary = ws_.got_binary();
            deliver(message);
            if (message_.capacity() > kKeptBufferCapacity)
                releaseMessageBuffer();
            else
                message_.clear();
            if (closeStarted_ || closeDelivered_)
                return;
            armPing(); // time spent in the handler never counts against the peer
        }
        readMore();
    }

    void onReadFailed(beast::error_code ec)
    {
        if (closeStarted_)
            return finish(localCloseCode_, localCloseReason_);
        if (ec == websocket::error::closed)
        {
            const auto& reason = ws_.reason();
            return finish(reason.code != websocket::close_code::none ? static_cast<uint16_t>(reason.code) : kCloseNoStatus,
                          std::string(reason.reason.data(), reason.reason.size()));
        }
        if (ec == websocket::condition::protocol_violation)
            return finish(kCloseProtocolError, ec.message());
        finish(kCloseAbnormal, describe(ec));
    }

    void requestClose(uint16_t code, const std::string& reason)
    {
        if (!isSendableCloseCode(code))
            code = kCloseNormal;
        if (closeDelivered_ || handshakeFailed_)
            return;
        if (!opened_)
        {
            if (!pendingClose_)
                pendingClose_.emplace(code, reason);
            return;
        }
        startClose(code, reason, true);
    }

    // Begins closing. With `flush`, messages already queued go out before the close frame (for at most
    // the handshake timeout); without, they are dropped.
    void startClose(uint16_t code, const std::string& reason, bool flush)
    {
        if (!opened_ || closeDelivered_)
            return;
        if (closeStarted_)
        {
            if (!flush)
                sendCloseFrame(); // e.g. server stop during a flush: stop waiting
            return;
        }
        closeStarted_ = true;
        localCloseCode_ = code;
        localCloseReason_ = reason;
        state_.store(ReadyState::Closing);
        cancelPing();
        if (!flush)
            dropQueuedWrites();
        if (!writing_ && outgoing_.empty())
            return sendCloseFrame();
        closeTimer_.expires_after(handshakeTimeout_);
        closeTimer_.async_wait([this](beast::error_code ec) {
            if (!ec)
                sendCloseFrame();
        });
    }

    void sendCloseFrame()
    {
        if (closeFrameSent_ || closeDelivered_)
            return;
        closeFrameSent_ = true;
        closeTimer_.cancel();
        dropQueuedWrites();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(localCloseCode_), localCloseReason_),
                        [this](beast::error_code) { finish(localCloseCode_, localCloseReason_); });
    }

    // The single place that delivers Close; everything that ends an open connection comes here.
    void finish(uint16_t code, const std::string& reason)
    {
        if (!opened_ || closeDelivered_)
            return;
        closeDelivered_ = true;
        state_.store(ReadyState::Closed);
        cancelPing();
        closeTimer_.cancel();
        dropQueuedWrites();
        releaseMessageBuffer();
        WebSocketMessage closed(MessageType::Close, noPayload_);
        closed.closeCode = code;
        closed.closeReason = reason;
        deliver(closed);
        closeSocket();
    }

    void failInternally(const std::string& reason)
    {
        if (opened_)
            finish(kCloseInternalError, reason);
        else
            failHandshake(reason);
        closeSocket();
    }

    // ---- writes -----------------------------------------------------------------------------

    void enqueue(Outgoing message)
    {
        if (!opened_ || closeStarted_ || closeDelivered_)
            return;
        outgoing_.push_back(std::move(message));
        writeNext();
    }

    void writeNext()
    {
        if (writing_ || outgoing_.empty() || closeFrameSent_ || closeDelivered_)
            return;
        writing_ = true;
        const auto& next = outgoing_.front();
        ws_.binary(next.binary);
        const std::array<net::const_buffer, 2> buffers{net::buffer(next.data), net::buffer(next.tail, next.tailSize)};
        ws_.async_write(buffers, [this](beast::error_code ec, std::size_t) { onWritten(ec); });
    }

    void onWritten(beast::error_code ec)
    {
        writing_ = false;
        if (!outgoing_.empty())
            outgoing_.pop_front();
        if (ec)
        {
            if (closeStarted_)
                finish(localCloseCode_, localCloseReason_);
            else
                finish(kCloseAbnormal, describe(ec));
            return;
        }
        if (closeStarted_ && outgoing_.empty())
            return sendCloseFrame(); // flushed: now the close frame
        writeNext();
    }

    void dropQueuedWrites()
    {
        // The message being written stays until its write completes: Beast still refers to it.
        if (writing_ && !outgoing_.empty())
            outgoing_.erase(outgoing_.begin() + 1, outgoing_.end());
        else
            outgoing_.clear();
    }

    // ---- pings ------------------------------------------------------------------------------

    // Starts a fresh ping period (or stops pinging when the interval is 0).
    void armPing()
    {
        ++pingGeneration_;
        awaitingPong_ = false;
        const int secs = pingIntervalSecs_.load();
        if (secs <= 0 || !opened_ || closeStarted_ || closeDelivered_)
        {
            pingTimer_.cancel();
            return;
        }
        schedulePingTick(secs);
    }

    void schedulePingTick(int secs)
    {
        pingTimer_.expires_after(std::chrono::seconds(secs));
        pingTimer_.async_wait([this, generation = pingGeneration_](beast::error_code ec) { onPingTick(ec, generation); });
    }

    void onPingTick(beast::error_code ec, uint64_t generation)
    {
        if (ec || generation != pingGeneration_ || closeStarted_ || closeDelivered_)
            return;
        if (awaitingPong_)
            return finish(kCloseAbnormal, "ping timeout");
        awaitingPong_ = true;
        if (!pingInFlight_)
        {
            pingInFlight_ = true;
            ws_.async_ping({}, [this](beast::error_code) { pingInFlight_ = false; });
        }
        const int secs = pingIntervalSecs_.load();
        if (secs > 0)
            schedulePingTick(secs);
    }

    void cancelPing()
    {
        ++pingGeneration_;
        pingTimer_.cancel();
    }

    // ---- helpers ----------------------------------------------------------------------------

    void deliver(const WebSocketMessage& event)
    {
        std::shared_ptr<const OnMessageCallback> callback;
        {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            callback = onMessage_;
        }
        if (!callback || !*callback)
            return;
        try
        {
            (*callback)(event);
        }
        catch (const std::exception& e)
        {
            std::cerr << "ws: message callback threw: " << e.what() << '\n';
        }
        catch (...)
        {
            std::cerr << "ws: message callback threw\n";
        }
    }

    // Closes the TCP socket and stops both timers (the TCP stream's and the WebSocket's own), so that
    // nothing keeps the io_context busy once the pending operations have been aborted.
    void closeSocket()
    {
        beast::get_lowest_layer(ws_).close();
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    }

    void releaseMessageBuffer()
    {
        std::string().swap(message_);
    }

    static std::string describe(const beast::error_code& ec)
    {
        if (ec == beast::error::timeout)
            return "timed out";
        return ec.message();
    }

    using StringBuffer = net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

    const std::chrono::steady_clock::duration handshakeTimeout_;
    const uint64_t maxMessageSize_;

    // Cross-thread state.
    std::atomic<ReadyState> state_{ReadyState::Connecting};
    std::atomic<int> pingIntervalSecs_{0};
    std::mutex callbackMutex_; // guards onMessage_
    std::shared_ptr<const OnMessageCallback> onMessage_;

    // Everything below belongs to the connection thread. The io_context is declared first so that it
    // is destroyed last.
    net::io_context ioc_{1};
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    net::steady_timer pingTimer_{ioc_};
    net::steady_timer closeTimer_{ioc_};
    beast::flat_buffer httpBuffer_{2 * kRequestHeaderLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
    HeaderMap openHeaders_;
    std::chrono::steady_clock::time_point handshakeDeadline_;
    std::string message_;
    std::optional<StringBuffer> readBuffer_;
    const std::string noPayload_;
    std::deque<Outgoing> outgoing_;
    std::optional<std::pair<uint16_t, std::string>> pendingClose_;
    std::atomic<bool> closeRequested_{false};
    std::string localCloseReason_;
    uint64_t pingGeneration_ = 0;
    uint16_t localCloseCode_ = 0;
    bool writing_ = false;
    bool opened_ = false;
    bool handshakeFailed_ = false;
    bool closeStarted_ = false; // no more messages delivered or accepted for sending
    bool closeFrameSent_ = false;
    bool closeDelivered_ = false;
    bool shutdownRequested_ = false;
    bool awaitingPong_ = false;
    bool pingInFlight_ = false;
};

WebSocket::WebSocket(int handshakeTimeoutSecs, uint64_t maxMessageSize)
    : impl_(std::make_unique<Impl>(handshakeTimeoutSecs, maxMessageSize))
{
}

WebSocket::~WebSocket() = default;

void WebSocket::setOnMessageCallback(OnMessageCallback callback) { impl_->setOnMessageCallback(std::move(callback)); }
void WebSocket::setPingInterval(int seconds) { impl_->setPingInterval(seconds); }
int WebSocket::getPingInterval() const { return impl_->getPingInterval(); }
bool WebSocket::sendText(const std::string& text) { return impl_->send(text, false); }
bool WebSocket::sendBinary(const std::string& data) { return impl_->send(data, true); }
bool WebSocket::sendBinary(std::string head, std::shared_ptr<const void> tailOwner, const void* tail, std::size_t tailSize)
{
    return impl_->send(Impl::Outgoing{std::move(head), true, std::move(tailOwner), tail, tail != nullptr ? tailSize : 0});
}
void WebSocket::close(uint16_t code, const std::string& reason) { impl_->close(code, reason); }
ReadyState WebSocket::getReadyState() const { return impl_->getReadyState(); }
bool WebSocket::adoptSocket(int nativeHandle, std::string& error) { return impl_->adoptSocket(nativeHandle, error); }
void WebSocket::run(const std::function<void()>& beforeHandshake) { impl_->run(beforeHandshake); }
void WebSocket::requestShutdown() { impl_->requestShutdown(); }
void WebSocket::forceStop() { impl_->forceStop(); }

} // namespace ws
