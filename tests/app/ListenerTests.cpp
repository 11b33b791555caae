// The listener and its Origin gate, connection bookkeeping and frame limits, against the real program.
#include "BridgeFixture.h"
#include <atomic>
#include <thread>

using Listener = BridgeFixture;

TEST_F (Listener, AllowedOriginsAndClientsWithoutOriginAreAdmittedAndCounted)
{
    struct Case { std::optional<std::string> origin; std::string headerName; };
    const Case cases[] = {
        { "https://vellumark.app", "Origin" },
        { "https://www.vellumark.app", "Origin" },
        { "https://app.vellumark.app", "Origin" },
        { "http://localhost:3000", "Origin" },
        { "http://127.0.0.1:3000", "Origin" },
        { "http://localhost:3000", "origin" },
        { "http://localhost:3000", "ORIGIN" },
        { std::nullopt, "Origin" },
    };

    int admitted = 0;
    for (const auto& c : cases)
    {
        WsTestClient::Headers headers;
        if (c.origin)
            headers[c.headerName] = *c.origin;
        WsTestClient client;
        ASSERT_TRUE (client.connect (bridgePort, headers, 5000));
        ASSERT_TRUE (client.sendText (R"({"type":"hello"})"));
        const auto reply = client.readType ("hello");
        EXPECT_TRUE (reply.isText()) << c.origin.value_or ("(none)") << " via " << c.headerName;
        ++admitted;
        EXPECT_TRUE (waitForCount ("Editor connected", admitted));
        client.close();
        EXPECT_TRUE (waitForCount ("Editor disconnected", admitted));
    }
    EXPECT_EQ (countInLog ("Rejected connection"), 0);
}

TEST_F (Listener, NearMissOriginsAreClosedWith1008AndNeverRouted)
{
    const std::string refused[] = {
        "http://localhost:3001",      // port
        "http://LOCALHOST:3000",      // letter case
        "https://Vellumark.app",
        "http://localhost:3000/",     // trailing slash
        "https://vellumark.app.example.com",
        "https://vellumark.app:443",  // no normalising of ports
        "http://localhost",
        "null",
        "",
    };

    int rejected = 0;
    for (const auto& origin : refused)
    {
        const auto recvLinesBefore = countInLog ("recv: ");
        WsTestClient client;
        ASSERT_TRUE (client.connect (bridgePort, { { "Origin", origin } })) << origin;
        client.sendText (R"({"type":"hello"})");
        const auto frame = client.read (5000);
        EXPECT_EQ (frame.kind, WsTestClient::Frame::closed) << "'" << origin << "' got: " << frame.data;
        EXPECT_EQ (frame.closeCode, 1008);
        EXPECT_EQ (frame.closeReason, "origin not allowed");
        EXPECT_TRUE (waitForCount ("Rejected connection from disallowed origin", ++rejected));
        EXPECT_EQ (countInLog ("recv: "), recvLinesBefore) << "a refused connection's frame was routed";
    }

    juce::Thread::sleep (300);
    EXPECT_EQ (countInLog ("Editor connected"), 0);
    EXPECT_EQ (countInLog ("Editor disconnected"), 0);
}

TEST_F (Listener, ConnectionsAreCountedUpAndDownInOrder)
{
    WsTestClient a, b;
    ASSERT_TRUE (a.connect (bridgePort, { { "Origin", "http://localhost:3000" } }));
    ASSERT_TRUE (waitForCount ("Editor connected", 1));
    ASSERT_TRUE (b.connect (bridgePort));
    ASSERT_TRUE (waitForCount ("Editor connected", 2));
    a.close();
    ASSERT_TRUE (waitForCount ("Editor disconnected", 1));
    b.drop(); // a broken socket counts down too
    ASSERT_TRUE (waitForCount ("Editor disconnected", 2, 10000));

    const auto log = bridge->log();
    const auto first = log.indexOf ("Editor connected");
    const auto second = log.indexOf (first + 1, "Editor connected");
    const auto firstGone = log.indexOf ("Editor disconnected");
    EXPECT_LT (second, firstGone);
    EXPECT_EQ (countInLog ("Released "), 0) << "a connection that loaded nothing releases nothing";
}

TEST_F (Listener, AHundredMegabyteFrameArrivesWhole)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    std::string big = R"({"type":"hello","pad":")";
    big.append (100 * 1024 * 1024, 'x');
    big += "\"}";
    ASSERT_TRUE (client.sendText (big, 60000));
    EXPECT_TRUE (client.readType ("hello", 60000).isText());

    // The trace holds the first 200 characters of the request only.
    ASSERT_TRUE (bridge->waitForLog ("recv: {\"type\":\"hello\",\"pad\":\"xxx", 5000));
    const auto line = bridge->log().fromFirstOccurrenceOf ("recv: {\"type\":\"hello\",\"pad\"", true, false)
                          .upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_EQ (line.length(), 6 + 200);
}

TEST_F (Listener, AFrameOverOneGibibyteIsClosedWith1009AndOtherConnectionsKeepWorking)
{
    WsTestClient other;
    ASSERT_TRUE (other.connect (bridgePort));

    // The other connection is read meanwhile, as a browser's is: its reads answer the bridge's pings. A
    // sanitized bridge takes half a minute over the gibibyte, longer than a peer that never answers is
    // kept (15 to 30 s: it is dropped with "ping timeout"), which is how this test once failed there.
    struct PingAnswerer
    {
        explicit PingAnswerer (WsTestClient& c) : thread ([this, &c] { while (! done) c.read (200); }) {}
        ~PingAnswerer() { done = true; thread.join(); }
        std::atomic<bool> done { false };
        std::thread thread;
    };

    {
        PingAnswerer answeringPings (other);
        WsTestClient big;
        ASSERT_TRUE (big.connect (bridgePort));
        std::string frame (1073741824 + 1, '\0');
        big.sendBinary (frame, 120000); // the bridge may close before it has read it all
        frame = {};
        auto reply = big.read (60000);
        while (reply.isText()) // the start-up scan's broadcasts come first
            reply = big.read (60000);
        EXPECT_EQ (reply.kind, WsTestClient::Frame::closed) << reply.data;
        EXPECT_EQ (reply.closeCode, 1009);
        EXPECT_EQ (reply.closeReason, "message too big");
    }

    // Generous bounds: on a busy machine giving back the gibibyte alone takes seconds.
    EXPECT_TRUE (waitForCount ("Editor disconnected", 1, 30000)) << bridge->log();
    ASSERT_TRUE (other.sendText (R"({"type":"hello"})"));
    EXPECT_TRUE (other.readType ("hello", 30000).isText());
    EXPECT_TRUE (bridge->isRunning());
}
