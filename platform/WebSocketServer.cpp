/*
 * Runs a TCP listener on one io_context and each admitted connection on a thread of its own.
 * listen() prepares the acceptor, start() launches the accept thread, and an accepted socket goes
 * through onAccept and admit into an entry of the connection list. A connection thread that ends
 * marks its entry finished, wakes a waiting stop() and posts reapFinished, so that the accept
 * thread joins it. stop() ends the accept thread first, so the list can no longer grow, then has
 * the remaining connections close and joins them.
 */
#include "WebSocketServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace ws
{

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
// How long stop() waits beyond the close handshake timeout before it stops connections the hard way.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Pause before accepting again after accept() itself failed (e.g. out of file descriptors).
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
} // namespace

struct WebSocketServer::Impl
{
    // Kept in a std::list because each connection thread holds an iterator to its own entry, which
    // must stay valid while other entries come and go.
    struct Connection
    {
        std::shared_ptr<WebSocket> socket;
        std::thread thread;
        // Set under the mutex by the connection's thread shortly before it returns; the thread
        // still has to be joined.
        bool finished = false;
    };

    Impl(int port, std::string host, int backlog, size_t maxConnections, int handshakeTimeoutSecs)
        : port(port), host(std::move(host)), backlog(backlog), maxConnections(maxConnections),
          handshakeTimeoutSecs(handshakeTimeoutSecs)
    {
    }

    const int port;
    const std::string host;
    const int backlog;
    const size_t maxConnections;
    const int handshakeTimeoutSecs;
    std::atomic<uint64_t> maxMessageSize{kDefaultMaxMessageSize};
    // Stays 0 until listen() has bound the port; getPort answers with the configured port until
    // then.
    std::atomic<int> boundPort{0};

    // Owned by the accept thread once start() ran.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::thread acceptThread;

    std::mutex mutex; // guards everything below
    std::condition_variable connectionFinished;
    OnConnectionCallback onConnection;
    std::list<Connection> connections;
    // None of these three flags ever goes back to false, so accepting starts at most once and a
    // stopped server refuses both listen() and start().
    bool listening = false;
    bool started = false;
    bool stopped = false;

    std::pair<bool, std::string> listen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            return {false, "the server was stopped"};
        if (listening)
            return {false, "already listening"};
        // Checked before the cast to unsigned short below, which would wrap: 65536 would turn into
        // 0 and bind some free port instead.
        if (port < 0 || port > 65535)
            return {false, "invalid port " + std::to_string(port) + " (expected 0-65535)"};
        if (backlog <= 0)
            return {false, "invalid listen backlog " + std::to_string(backlog)};
        if (handshakeTimeoutSecs <= 0)
            return {false, "invalid handshake timeout " + std::to_string(handshakeTimeoutSecs) + " s"};

        // A peer that vanishes must give us EPIPE, not kill the process.
        std::signal(SIGPIPE, SIG_IGN);

        boost::system::error_code ec;
        const auto address = net::ip::make_address_v4(host, ec);
        if (ec)
            return {false, "invalid IPv4 address '" + host + "'"};
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        const std::string where = host + ":" + std::to_string(port);

        // Closing the acceptor after a failed step lets a later listen() open it afresh, for
        // example once the port is free.
        auto fail = [this](const std::string& what) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return std::pair<bool, std::string>{false, what};
        };
        acceptor.open(endpoint.protocol(), ec);
        if (ec)
            return fail("cannot open a socket: " + ec.message());
        // Takes effect only if set before bind; it lets a restarted server bind while old
        // connections on the port are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec)
            return fail("cannot set SO_REUSEADDR: " + ec.message());
        acceptor.bind(endpoint, ec);
        if (ec)
            return fail("cannot bind " + where + ": " + ec.message());
        acceptor.listen(backlog, ec);
        if (ec)
            return fail("cannot listen on " + where + ": " + ec.message());
        // With port 0 the kernel picks the number, so it is read back from the socket.
        const auto local = acceptor.local_endpoint(ec);
        boundPort.store(ec ? port : local.port());
        listening = true;
        return {true, std::string()};
    }

    void start()
    {
        // Held until acceptThread is assigned, so a concurrent stop() that sees started also finds
        // a thread to join.
        std::lock_guard<std::mutex> lock(mutex);
        if (!listening || started || stopped)
            return;
        started = true;
        // Queued before the thread starts, because ioc.run() returns at once when it has no work.
        acceptNext();
        acceptThread = std::thread([this] { ioc.run(); });
    }

    // ---- accept thread ---------------------------------------------------------------------------

    void acceptNext()
    {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
    }

    void onAccept(boost::system::error_code ec, tcp::socket socket)
    {
        // A completion already queued when the acceptor was closed carries its own result rather
        // than operation_aborted, hence the second test.
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec)
        {
            // The pause prevents a busy loop: while descriptors are used up, the next accept would
            // fail again immediately.
            acceptRetry.expires_after(kAcceptRetryDelay);
            acceptRetry.async_wait([this](boost::system::error_code waitEc) {
                if (!waitEc && acceptor.is_open())
                    acceptNext();
            });
            return;
        }
        // Called without the mutex, since reapFinished and admit each lock it themselves and
        // std::mutex is not recursive.
        reapFinished();
        try
        {
            admit(std::move(socket));
        }
        catch (const std::exception& e)
        {
            // Out of memory or threads: this connection is dropped, the server keeps accepting.
            std::cerr << "ws: cannot admit a connection: " << e.what() << '\n';
        }
        acceptNext();
    }

    void admit(tcp::socket socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Finished entries still waiting for their join take no slot: with a limit of 128, 127
        // running and 3 finished connections leave room for one more.
        size_t active = 0;
        for (const auto& c : connections)
            active += c.finished ? 0 : 1;
        if (stopped || active >= maxConnections)
            return; // the socket closes as it goes out of scope

        boost::system::error_code ec;
        // Has to be read before release() below, after which this socket object no longer refers
        // to the connection.
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            return; // already gone
        auto state = std::make_shared<ConnectionState>(remote.address().to_string(), remote.port());
        // The constructor is private and open to this class as a friend, so make_shared could not
        // call it.
        auto webSocket = std::shared_ptr<WebSocket>(new WebSocket(handshakeTimeoutSecs, maxMessageSize.load()));
        // Detaches the handle from the accept thread's io_context. From here adoptSocket is
        // responsible for it and closes it on failure.
        const int handle = socket.release(ec);
        if (ec)
            return;
        std::string error;
        if (!webSocket->adoptSocket(handle, error))
            return;

        // Inserted before its thread exists, so that the lambda can capture the entry's iterator.
        connections.push_back(Connection{webSocket, std::thread(), false});
        auto entry = std::prev(connections.end());
        try
        {
            // The new thread marks its entry finished under this mutex, so it cannot do so before the
            // assignment below completes.
            entry->thread = std::thread([this, entry, webSocket, state, callback = onConnection] {
                // The callback was copied at admission, so it runs without the mutex and a later
                // setOnConnectionCallback does not affect this connection.
                webSocket->run([&] {
                    if (callback)
                        callback(std::weak_ptr<WebSocket>(webSocket), state);
                });
                {
                    std::lock_guard<std::mutex> finishedLock(mutex);
                    entry->finished = true;
                }
                // Using members after being marked finished relies on reapFinished and stop()
                // joining this thread before they drop its entry.
                connectionFinished.notify_all();
                // A thread cannot join itself, so the accept thread does it, without waiting for
                // the next client. Once ioc has stopped, the posted call no longer runs and stop()
                // does the join.
                net::post(ioc, [this] { reapFinished(); });
            });
        }
        catch (const std::system_error&)
        {
            // The thread never started, so entry->thread is empty and can be destroyed without a
            // join.
            connections.erase(entry); // the WebSocket closes the socket as it goes
        }
    }

    // Joins and forgets connections whose thread has ended.
    void reapFinished()
    {
        std::list<Connection> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = connections.begin(); it != connections.end();)
            {
                // Taken before the splice, after which advancing it would walk the done list
                // instead.
                auto next = std::next(it);
                if (it->finished)
                    done.splice(done.end(), connections, it);
                it = next;
            }
        }
        for (auto& c : done)
            c.thread.join();
    }

    // ---- stop ------------------------------------------------------------------------------------

    void stop()
    {
        bool acceptRunning = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped)
                return;
            // Set before anything is torn down, so admit turns away a socket accepted in the
            // meantime.
            stopped = true;
            acceptRunning = started;
        }

        if (acceptRunning)
        {
            // The acceptor and timer are not safe for concurrent use, so the thread running ioc
            // closes them itself.
            net::post(ioc, [this] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
                acceptRetry.cancel();
                ioc.stop();
            });
            acceptThread.join();
        }
        else
        {
            boost::system::error_code ignored;
            acceptor.close(ignored);
        }

        // Collected first so that requestShutdown is called without the mutex, which connection
        // threads need to mark themselves finished.
        std::vector<std::shared_ptr<WebSocket>> open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& c : connections)
                if (!c.finished)
                    open.push_back(c.socket);
        }
        for (auto& socket : open)
            socket->requestShutdown();

        // Each connection ends by itself within the close handshake timeout; past that, stop it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(handshakeTimeoutSecs) + kStopGrace;
        std::list<Connection> all;
        {
            std::unique_lock<std::mutex> lock(mutex);
            auto allFinished = [this] {
                for (const auto& c : connections)
                    if (!c.finished)
                        return false;
                return true;
            };
            // The deadline is shared: with a handshake timeout of 3 s the wait lasts about 5 s at
            // most, however many connections are open. Waiting releases the mutex, and the
            // predicate also covers threads that finished beforehand.
            if (!connectionFinished.wait_until(lock, deadline, allFinished))
                for (auto& c : connections)
                    if (!c.finished)
                        c.socket->forceStop();
            // Splicing keeps iterators valid, so a thread that was just forced to stop can still
            // mark its entry in this local list.
            all.splice(all.end(), connections);
        }
        // Joined without the mutex, because a thread still on its way out must lock it and would
        // otherwise deadlock with this loop.
        for (auto& c : all)
            c.thread.join();
    }

    std::vector<std::shared_ptr<WebSocket>> getClients()
    {
        std::vector<std::shared_ptr<WebSocket>> clients;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : connections)
        {
            // Only a snapshot: a returned connection may start closing at any moment, and its
            // sends then return false.
            const auto state = c.socket->getReadyState();
            if (state == ReadyState::Open)
                clients.push_back(c.socket);
        }
        return clients;
    }
};

WebSocketServer::WebSocketServer(int port, const std::string& host, int backlog, size_t maxConnections,
                                 int handshakeTimeoutSecs, AddressFamily)
    : impl_(std::make_unique<Impl>(port, host, backlog, maxConnections, handshakeTimeoutSecs))
{
}

// Joins the threads while impl_ still exists, since they work on its members.
WebSocketServer::~WebSocketServer() { stop(); }

void WebSocketServer::setOnConnectionCallback(OnConnectionCallback callback)
{
    // Needed because admit copies the callback on the accept thread.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->onConnection = std::move(callback);
}

std::pair<bool, std::string> WebSocketServer::listen() { return impl_->listen(); }
void WebSocketServer::start() { impl_->start(); }
void WebSocketServer::stop() { impl_->stop(); }
std::vector<std::shared_ptr<WebSocket>> WebSocketServer::getClients() { return impl_->getClients(); }

int WebSocketServer::getPort() const
{
    const int bound = impl_->boundPort.load();
    return bound != 0 ? bound : impl_->port;
}

void WebSocketServer::setMaxMessageSize(uint64_t bytes) { impl_->maxMessageSize.store(bytes); }

} // namespace ws
