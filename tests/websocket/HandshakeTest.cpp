// Opening connections: headers, ids, threads, failed handshakes and the connection limit.
#include "ServerHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ws::test
{
namespace
{
using Kind = ServerHarness::Kind;
using namespace std::chrono_literals;

TEST(WebSocketHandshake, OpenFollowsTheConnectionCallbackAndCarriesTheRequestHeadersUnderAnyCase)
{
    ServerHarness harness;
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.port(), {{"Origin", "http://localhost:5173"}, {"X-Vellum-Probe", "42"}})) << client.lastError();

    const std::string id = harness.waitForConnection(1);
    ASSERT_TRUE(harness.waitForCount(id, Kind::Open, 1));
    const auto events = harness.eventsOf(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::Connected);
    ASSERT_EQ(events[1].kind, Kind::Open);

    const HeaderMap& headers = events[1].headers;
    for (const char* name : {"x-vellum-probe", "X-VELLUM-PROBE", "X-Vellum-Probe"})
    {
        ASSERT_EQ(headers.count(name), 1u) << name;
        EXPECT_EQ(headers.at(name), "42");
    }
    EXPECT_EQ(headers.at("ORIGIN"), "http://localhost:5173");
    EXPECT_EQ(headers.at("upgrade"), "websocket");
    EXPECT_FALSE(headers.at("sec-websocket-key").empty());
    EXPECT_EQ(harness.server().getClients().size(), 1u);
}

TEST(WebSocketHandshake, ConnectionsGetConsecutiveIdsInArrivalOrderAndEachRunsOnItsOwnThread)
{
    ServerHarness harness;
    ASSERT_TRUE(harness.start()) << harness.listenError();
    constexpr size_t kClients = 4;
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (size_t i = 0; i < kClients; ++i)
    {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->connect(harness.port())) << clients.back()->lastError();
        ASSERT_FALSE(harness.waitForConnection(i + 1).empty());
        ASSERT_TRUE(clients.back()->sendText("hello " + std::to_string(i)));
        ASSERT_TRUE(clients.back()->read().isMessage());
    }

    const auto ids = harness.connectionIds();
    ASSERT_EQ(ids.size(), kClients);
    const unsigned long first = std::stoul(ids[0]);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < kClients; ++i)
    {
        EXPECT_EQ(ids[i], std::to_string(first + i));
        const auto events = harness.eventsOf(ids[i]);
        ASSERT_EQ(events.size(), 3u); // connected, open, message
        for (const auto& e : events)
            EXPECT_EQ(e.thread, events.front().thread) << "connection " << ids[i] << " changed threads";
        EXPECT_NE(events.front().thread, std::this_thread::get_id());
        EXPECT_EQ(events.back().data, "hello " + std::to_string(i));
        threads.insert(events.front().thread);
    }
    EXPECT_EQ(threads.size(), kClients) << "connections must not share a thread";
    EXPECT_EQ(harness.server().getClients().size(), kClients);
}

struct BadHandshake
{
    const char* name;
    std::string bytes;       // sent after the TCP connect
    bool waitsForTimeout;    // dropped only when the handshake timeout strikes
    const char* replyPrefix; // what the server answers before closing
};

TEST(WebSocketHandshake, FailedHandshakesAreDroppedWithOneErrorAndNeverOpen)
{
    const BadHandshake cases[] = {
        {"silent client", "", true, ""},
        {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websock", true, ""},
        {"plain HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 4"},
        {"not HTTP at all", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", false, ""},
        {"64 KiB of headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(64 * 1024, 'f') + "\r\n\r\n", false, ""},
    };
    ServerHarness harness;
    ASSERT_TRUE(harness.start()) << harness.listenError();

    // All clients misbehave at once so the timeouts run in parallel.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (const auto& c : cases)
    {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->connectTcp(harness.port())) << c.name;
        if (!c.bytes.empty())
            clients.back()->writeRaw(c.bytes); // the server may hang up before it has all of it
    }
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        std::string reply;
        EXPECT_TRUE(clients[i]->waitForTcpClose(6s, &reply)) << c.name << ": the server kept the connection";
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (c.waitsForTimeout)
        {
            EXPECT_GE(elapsed, 2500ms) << c.name << ": dropped before the handshake timeout";
            EXPECT_LE(elapsed, 5s) << c.name;
        }
        EXPECT_EQ(reply.rfind(c.replyPrefix, 0), 0u) << c.name << ": reply was " << reply;
    }

    ASSERT_TRUE(waitUntil(10s, [&] { return harness.countAll(Kind::Error) == std::size(cases); }));
    harness.stop(); // every event is final now
    EXPECT_EQ(harness.countAll(Kind::Connected), std::size(cases));
    EXPECT_EQ(harness.countAll(Kind::Error), std::size(cases));
    EXPECT_EQ(harness.countAll(Kind::Open), 0u);
    EXPECT_EQ(harness.countAll(Kind::Close), 0u);
    for (const auto& e : harness.events())
    {
        if (e.kind == Kind::Error)
        {
            EXPECT_FALSE(e.reason.empty());
        }
    }
}

TEST(WebSocketHandshake, AFailedHandshakeFreesItsConnectionSlotAtOnce)
{
    ServerHarness::Options options;
    options.maxConnections = 1;
    ServerHarness harness(options);
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient plain;
    ASSERT_TRUE(plain.connectTcp(harness.port()));
    ASSERT_TRUE(plain.writeRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(plain.waitForTcpClose(2s));

    // Well inside the handshake timeout that the failed connection had left.
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<WsTestClient> next;
    ASSERT_TRUE(waitUntil(1500ms, [&] {
        next = std::make_unique<WsTestClient>();
        return next->connect(harness.port(), {}, 1s);
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_TRUE(next->sendText("in"));
    EXPECT_EQ(next->read().data, "in");
}

TEST(WebSocketHandshake, ConnectionsBeyondTheLimitAreClosedAtOnceCountingHandshakesInProgress)
{
    ServerHarness::Options options;
    options.maxConnections = 2;
    ServerHarness harness(options);
    ASSERT_TRUE(harness.start()) << harness.listenError();

    WsTestClient open;
    ASSERT_TRUE(open.connect(harness.port())) << open.lastError();
    WsTestClient handshaking; // holds the second slot without finishing its handshake
    ASSERT_TRUE(handshaking.connectTcp(harness.port()));
    ASSERT_FALSE(harness.waitForConnection(2).empty());

    const auto started = std::chrono::steady_clock::now();
    WsTestClient rejected;
    ASSERT_TRUE(rejected.connectTcp(harness.port()));
    EXPECT_TRUE(rejected.waitForTcpClose(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    WsTestClient rejectedToo;
    EXPECT_FALSE(rejectedToo.connect(harness.port(), {}, 2s));
    EXPECT_EQ(harness.connectionIds().size(), 2u) << "a rejected connection reached the owner";
    EXPECT_EQ(harness.server().getClients().size(), 1u);

    // A freed slot is usable again.
    const std::string firstId = harness.connectionIds().front();
    ASSERT_TRUE(open.close(1000, "done"));
    ASSERT_TRUE(harness.waitForCount(firstId, Kind::Close, 1));
    std::unique_ptr<WsTestClient> late;
    ASSERT_TRUE(waitUntil(10s, [&] {
        late = std::make_unique<WsTestClient>(); // the slot frees once the connection's thread has ended
        return late->connect(harness.port(), {}, 1s);
    }));
    ASSERT_TRUE(late->sendText("still serving"));
    EXPECT_EQ(late->read().data, "still serving");
}

TEST(WebSocketHandshake, ABurstUpToTheLimitIsQueuedWholeAndOpensAndTheNextConnectionIsRefused)
{
    // Scripts and tools (unlike browsers) open many connections to one host at once. With the default
    // settings the listen queue holds a whole burst up to the connection limit: the kernel completes
    // every TCP connect at once, however long the server then takes to accept and answer them. A
    // connection dropped from a shorter queue is only retried by its client after a second (then 3, 7...
    // seconds), and a few of those run past the handshake timeout.
    ServerHarness harness;
    ASSERT_TRUE(harness.start()) << harness.listenError();
    constexpr size_t kLimit = WebSocketServer::kDefaultMaxConnections;

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (size_t i = 0; i < kLimit; ++i)
        clients.push_back(std::make_unique<WsTestClient>());
    std::vector<char> connected(kLimit, 0), opened(kLimit, 0);
    std::mutex startMutex;
    std::condition_variable startSignal;
    bool go = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kLimit; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(startMutex);
                startSignal.wait(lock, [&] { return go; });
            }
            // Below the first SYN retransmission: only a connection the queue took can make it.
            connected[i] = clients[i]->connectTcp(harness.port(), 900ms) ? 1 : 0;
            opened[i] = connected[i] && clients[i]->handshake(harness.port(), {}, 10s) ? 1 : 0;
        });
    {
        std::lock_guard<std::mutex> lock(startMutex);
        go = true;
    }
    startSignal.notify_all();
    for (auto& t : threads)
        t.join();

    const auto count = [](const std::vector<char>& flags) { return static_cast<size_t>(std::count(flags.begin(), flags.end(), 1)); };
    ASSERT_EQ(count(connected), kLimit) << "connected at once, of a burst of " << kLimit;
    ASSERT_EQ(count(opened), kLimit) << "opened, of a burst of " << kLimit;
    ASSERT_TRUE(waitUntil(10s, [&] { return harness.countAll(Kind::Open) == kLimit; }));

    WsTestClient beyond;
    ASSERT_TRUE(beyond.connectTcp(harness.port()));
    EXPECT_TRUE(beyond.waitForTcpClose(2s)) << "the connection beyond the limit was kept";
    WsTestClient beyondToo;
    EXPECT_FALSE(beyondToo.connect(harness.port(), {}, 2s));
    EXPECT_EQ(harness.connectionIds().size(), kLimit) << "a refused connection reached the owner";

    // Every connection of the burst is served.
    for (size_t i = 0; i < kLimit; ++i)
    {
        ASSERT_TRUE(clients[i]->sendText("burst " + std::to_string(i)));
        EXPECT_EQ(clients[i]->read().data, "burst " + std::to_string(i));
    }
}

} // namespace
} // namespace ws::test
