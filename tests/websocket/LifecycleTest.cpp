// Server lifecycle: listening, restarting on the same port, and how every connection ends.
#include "ServerHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace ws::test
{
namespace
{
using Kind = ServerHarness::Kind;
using namespace std::chrono_literals;

// Runs real servers on local ports and checks how they come up and how their connections end. The
// listen failures use the server class directly; elsewhere a harness owns the server and records
// events per connection while test clients play the peer. Connections run on other threads, so the
// tests wait for an event before taking the next step and read final counts after stop(). Where
// stop() needs the peer's answer, a client reads on a thread beside it.
TEST(WebSocketServerLifecycle, ListenFailsWithAReadableReason)
{
    // Port 0 lets the kernel choose a free port. This server keeps listening through the loop, so
    // the first case finds its port taken.
    WebSocketServer live(0);
    ASSERT_TRUE(live.listen().first);
    struct BadListen
    {
        const char* name;
        int port;
        const char* host;
        int backlog;
        int handshakeTimeoutSecs;
        const char* reasonContains;
    };
    const BadListen cases[] = {
        {"port held by a live server", live.getPort(), "127.0.0.1", 5, 3, "Address already in use"},
        {"port above 65535", 70000, "127.0.0.1", 5, 3, "invalid port"},
        {"negative port", -1, "127.0.0.1", 5, 3, "invalid port"},
        {"host name instead of an IPv4 address", 0, "localhost", 5, 3, "invalid IPv4 address"},
        {"IPv6 address", 0, "::1", 5, 3, "invalid IPv4 address"},
        {"address of no interface here", 0, "192.0.2.1", 5, 3, "Cannot assign requested address"},
        {"zero backlog", 0, "127.0.0.1", 0, 3, "backlog"},
        {"zero handshake timeout", 0, "127.0.0.1", 5, 0, "handshake timeout"},
    };
    for (const auto& c : cases)
    {
        WebSocketServer server(c.port, c.host, c.backlog, 128, c.handshakeTimeoutSecs);
        const auto [ok, reason] = server.listen();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(reason.find(c.reasonContains), std::string::npos) << c.name << ": " << reason;
        server.start(); // does nothing after a failed listen
        server.stop();
    }
}

TEST(WebSocketServerLifecycle, ARestartedServerBindsTheSamePortRightAfterItsConnectionsClosed)
{
    int port = 0;
    {
        ServerHarness first;
        ASSERT_TRUE(first.start()) << first.listenError();
        port = first.port();
        WsTestClient client;
        ASSERT_TRUE(client.connect(port)) << client.lastError();
        // stop() keeps this thread busy during the closing handshake, so the client has to read on
        // another one. Without a reader the close frame would go unanswered.
        std::thread reader([&] { client.read(); }); // answers the server's close
        first.stop(); // the server closes first, leaving its side of the connection in TIME_WAIT
        reader.join();
    }
    ServerHarness::Options options;
    // Asks for the port just used instead of 0. While a connection lingers in TIME_WAIT, a plain
    // bind to its port is refused unless the socket allows address reuse.
    options.port = port;
    ServerHarness second(options);
    ASSERT_TRUE(second.start()) << second.listenError();
    WsTestClient client;
    ASSERT_TRUE(client.connect(port)) << client.lastError();
    ASSERT_TRUE(client.sendText("again"));
    EXPECT_EQ(client.read().data, "again");
}

enum class Ending
{
    PeerCloses,
    PeerDropsSocket,
    OwnerCloses,
    ServerStops
};

struct EndingCase
{
    const char* name;
    Ending ending;
    // For a closing peer this is also the code the client sends: 4000 goes out in its close frame
    // and has to come back in the event.
    uint16_t serverCode;       // in the server's Close event
    const char* serverReason;  // nullptr: any
    // For a closing owner this is also the code passed to close().
    uint16_t clientCode;       // close frame the client receives; 0 = none expected
    const char* clientReason;
};

TEST(WebSocketServerLifecycle, EveryOpenedConnectionGetsExactlyOneCloseWhateverEndsIt)
{
    // 1006 stands for a connection that ended without a close frame and is not sent on the wire,
    // so the dropped socket expects it in the server's event alone.
    const EndingCase cases[] = {
        {"peer closes", Ending::PeerCloses, 4000, "bye for now", 0, nullptr},
        {"peer drops the socket", Ending::PeerDropsSocket, 1006, nullptr, 0, nullptr},
        {"owner closes", Ending::OwnerCloses, 1008, "origin not allowed", 1008, "origin not allowed"},
        {"server stops", Ending::ServerStops, 1001, "Server shutting down", 1001, "Server shutting down"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerHarness harness;
        ASSERT_TRUE(harness.start()) << harness.listenError();
        WsTestClient client;
        ASSERT_TRUE(client.connect(harness.port())) << client.lastError();
        const std::string id = harness.waitForConnection(1);
        ASSERT_TRUE(harness.waitForCount(id, Kind::Open, 1));
        ASSERT_TRUE(client.sendText("before"));
        ASSERT_EQ(client.read().data, "before");

        // Stays empty when the peer ends the connection; those rows have clientCode 0 and skip the
        // checks on it.
        WsTestClient::Frame received;
        switch (c.ending)
        {
        case Ending::PeerCloses:
            EXPECT_TRUE(client.close(c.serverCode, c.serverReason)) << client.lastError();
            break;
        case Ending::PeerDropsSocket:
            client.drop();
            break;
        case Ending::OwnerCloses:
            harness.socket(id)->close(c.clientCode, c.clientReason); // from this (foreign) thread
            received = client.read();
            break;
        // The read and stop() have to overlap, as the server waits for the client's answer.
        // Joining before the checks makes the thread's write to received visible here.
        case Ending::ServerStops: {
            std::thread reader([&] { received = client.read(); });
            harness.stop();
            reader.join();
            break;
        }
        }
        if (c.clientCode != 0)
        {
            EXPECT_TRUE(received.isClosed()) << received.error();
            EXPECT_EQ(received.closeCode, c.clientCode);
            EXPECT_EQ(received.closeReason, c.clientReason);
        }

        // Waiting before the stop() below makes sure that the Close came from the ending under
        // test; otherwise the stop could end the connection first, with 1001.
        ASSERT_TRUE(harness.waitForCount(id, Kind::Close, 1));
        EXPECT_TRUE(harness.server().getClients().empty());
        harness.stop(); // joins every thread: no event can follow
        const auto events = harness.eventsOf(id);
        EXPECT_EQ(harness.count(id, Kind::Close), 1u);
        EXPECT_EQ(harness.count(id, Kind::Error), 0u);
        ASSERT_EQ(events.back().kind, Kind::Close) << "an event followed Close";
        EXPECT_EQ(events.back().closeCode, c.serverCode);
        if (c.serverReason)
        {
            EXPECT_EQ(events.back().reason, c.serverReason);
        }
    }
}

TEST(WebSocketServerLifecycle, StopIsBoundedWhenAPeerNeverAnswersAndLeftoverSocketsGoQuiet)
{
    ServerHarness::Options options;
    options.handshakeTimeoutSecs = 1; // also bounds the closing handshake
    ServerHarness harness(options);
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient deaf; // never reads, so never answers the close frame
    ASSERT_TRUE(deaf.connect(harness.port())) << deaf.lastError();
    WsTestClient handshaking; // still in its handshake when the server stops
    ASSERT_TRUE(handshaking.connectTcp(harness.port()));
    // Both connections must have reached the server before their ids are read. deaf finished
    // connecting before handshaking began, so it is at index 0.
    ASSERT_FALSE(harness.waitForConnection(2).empty());
    const std::string deafId = harness.connectionIds()[0];
    const std::string handshakingId = harness.connectionIds()[1];
    ASSERT_TRUE(harness.waitForCount(deafId, Kind::Open, 1));
    // Held across stop() so that the calls at the end reach a socket whose connection is over.
    auto kept = harness.socket(deafId);
    ASSERT_TRUE(kept);

    const auto started = std::chrono::steady_clock::now();
    harness.stop();
    // Allows for the one-second timeout and some slack; a peer that holds stop() up for longer
    // fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    harness.stop(); // idempotent

    EXPECT_EQ(harness.count(deafId, Kind::Close), 1u);
    EXPECT_EQ(harness.eventsOf(deafId).back().closeCode, 1001);
    // A connection that never opened ends with an Error and gets no Close.
    EXPECT_EQ(harness.count(handshakingId, Kind::Error), 1u);
    EXPECT_EQ(harness.count(handshakingId, Kind::Open), 0u);
    EXPECT_TRUE(handshaking.waitForTcpClose(1s));

    EXPECT_EQ(kept->getReadyState(), ReadyState::Closed);
    EXPECT_FALSE(kept->sendText("too late"));
    EXPECT_FALSE(kept->sendBinary("too late"));
    // Closing again must not report a second Close; the count is taken once more below to show it.
    kept->close(1000, "too late");
    kept->setPingInterval(1);
    EXPECT_EQ(harness.count(deafId, Kind::Close), 1u);
}

} // namespace
} // namespace ws::test
