// Messages in both directions: echo and ordering, very large messages, the size limit, concurrent
// senders, slow handlers and ping timeouts.
#include "ServerHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ws::test
{
namespace
{
using Kind = ServerHarness::Kind;
using namespace std::chrono_literals;

// Sends messages between test clients and a real server and checks both what the client reads back
// and what the harness recorded. Without a message hook the harness echoes what it receives; a
// test that needs other behaviour installs a hook before start(), and that hook then does the
// sending. Payloads are computed from a size and a seed, so that a receiver can compare whole
// contents without having them listed. Hooks run on connection threads, so what they share with
// the test is atomic or under a mutex.
std::string binaryPattern(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    // The state of a xorshift generator, which must not be 0, as it would then stay 0. The added 1
    // takes care of seed 0: x starts at 1, becomes 270369 after the three shifts, and the first
    // byte is 33.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The low byte can take values that are not valid UTF-8, so this data is for binary
        // messages; text messages use textPattern().
        c = static_cast<char>(x & 0xFF);
    }
    return data;
}

// Stays within lowercase letters, so the result is valid UTF-8 with one byte per character, as a
// text message needs. Seed 0 gives "ahovc..."; since 7 and 26 share no factor, all 26 letters
// appear before the pattern repeats.
std::string textPattern(size_t size, uint32_t seed)
{
    std::string data(size, ' ');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return data;
}

TEST(WebSocketMessaging, TextAndBinaryMessagesEchoWholeAndInOrder)
{
    struct Payload
    {
        bool binary;
        size_t size;
    };
    // The sizes sit on the edges of the frame length encoding: up to 125 bytes fit the short form,
    // 126 to 65535 take a 16-bit length, and 65536 upwards a 64-bit one. The two empty messages
    // differ only in their type.
    const Payload payloads[] = {{false, 0}, {true, 0},     {true, 1},       {false, 125},    {true, 126},
                                {false, 65535}, {true, 65536}, {false, 300001}, {true, 1000003}};

    ServerHarness harness;
    ASSERT_TRUE(harness.start()) << harness.listenError();
    for (const size_t fragment : {size_t(0), size_t(1000)}) // one frame per message, then many
    {
        SCOPED_TRACE("client fragment size " + std::to_string(fragment));
        WsTestClient client;
        ASSERT_TRUE(client.connect(harness.port())) << client.lastError();
        client.setFragmentSize(fragment);
        std::vector<std::string> sent;
        // All nine messages go out before the first read, so the reads below check the order as
        // well as the content.
        for (size_t i = 0; i < std::size(payloads); ++i)
        {
            const auto& p = payloads[i];
            sent.push_back(p.binary ? binaryPattern(p.size, static_cast<uint32_t>(i)) : textPattern(p.size, static_cast<uint32_t>(i)));
            ASSERT_TRUE(p.binary ? client.sendBinary(sent.back()) : client.sendText(sent.back())) << client.lastError();
        }
        for (size_t i = 0; i < std::size(payloads); ++i)
        {
            const auto echoed = client.read();
            ASSERT_TRUE(echoed.isMessage()) << "message " << i << ": " << echoed.error();
            EXPECT_EQ(echoed.isBinary(), payloads[i].binary) << "message " << i;
            EXPECT_EQ(echoed.data.size(), sent[i].size()) << "message " << i;
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure,
            // up to a megabyte each.
            EXPECT_TRUE(echoed.data == sent[i]) << "message " << i << " changed on the way";
        }

        // The harness serves both passes of the loop, so the newest id is the one of this pass.
        const std::string id = harness.connectionIds().back();
        std::vector<ServerHarness::Event> received;
        for (auto& e : harness.eventsOf(id))
            if (e.kind == Kind::Message)
                received.push_back(std::move(e));
        ASSERT_EQ(received.size(), std::size(payloads));
        for (size_t i = 0; i < received.size(); ++i)
        {
            EXPECT_EQ(received[i].binary, payloads[i].binary) << "message " << i;
            EXPECT_TRUE(received[i].data == sent[i]) << "message " << i;
        }
    }
}

TEST(WebSocketMessaging, AHundredMegabyteBinaryMessageArrivesWholeInBothDirections)
{
    constexpr size_t kSize = 100 * 1024 * 1024;
    ServerHarness harness;
    // Written by the hook on the connection's thread and read here. The hook stores both before it
    // sends the echo, so they are final once the echo has been read.
    std::atomic<size_t> receivedSize{0};
    std::atomic<bool> receivedIntact{false};
    const std::string payload = binaryPattern(kSize, 7);
    harness.setMessageHook([&](WebSocket& socket, const std::string&, const WebSocketMessage& message) {
        receivedSize = message.str.size();
        receivedIntact = message.binary && message.str == payload;
        socket.sendBinary(message.str); // from the connection's own thread
    });
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.port())) << client.lastError();
    client.setFragmentSize(4096); // the upload goes out in 4 KiB frames

    // Generous bounds: sanitizer builds move these 400 MB (both ways, twice) many times slower.
    ASSERT_TRUE(client.sendBinary(payload, 120s)) << client.lastError();
    auto echoed = client.read(120s);
    ASSERT_TRUE(echoed.isMessage()) << echoed.error();
    EXPECT_EQ(receivedSize.load(), kSize);
    EXPECT_TRUE(receivedIntact.load());
    EXPECT_TRUE(echoed.isBinary());
    EXPECT_EQ(echoed.data.size(), kSize);
    EXPECT_TRUE(echoed.data == payload);

    // And from a thread of the owner's.
    auto socket = harness.socket(harness.connectionIds().front());
    ASSERT_TRUE(socket);
    // Another seed gives other bytes, so a repeat of the first payload could not pass for this
    // one.
    const std::string other = binaryPattern(kSize, 8);
    // The same thread reads the message only after this call returns, so the test relies on
    // sendBinary() not waiting until the peer has taken all 100 MB.
    ASSERT_TRUE(socket->sendBinary(other));
    echoed = client.read(120s);
    ASSERT_TRUE(echoed.isMessage()) << echoed.error();
    EXPECT_TRUE(echoed.data == other);
}

TEST(WebSocketMessaging, AMessageOverTheLimitClosesOnlyItsConnectionWith1009)
{
    constexpr size_t kLimit = 1024 * 1024;
    struct Oversize
    {
        const char* name;
        size_t size;
        size_t fragment;
    };
    // In the fragmented case no frame comes near the limit; only the total of the message passes
    // it, so the limit has to hold across frames.
    const Oversize cases[] = {
        {"one byte over, one frame", kLimit + 1, 0},
        {"one byte over, many frames", kLimit + 1, 64 * 1024},
        {"four times the limit, one frame", 4 * kLimit, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerHarness::Options options;
        options.maxMessageSize = kLimit;
        ServerHarness harness(options);
        ASSERT_TRUE(harness.start()) << harness.listenError();
        WsTestClient big;
        WsTestClient bystander;
        ASSERT_TRUE(big.connect(harness.port())) << big.lastError();
        ASSERT_TRUE(bystander.connect(harness.port())) << bystander.lastError();
        big.setFragmentSize(c.fragment);

        // Pins the edge from below: 1048576 bytes pass, and the first two cases then fail with
        // 1048577.
        const std::string atLimit = binaryPattern(kLimit, 1);
        ASSERT_TRUE(big.sendBinary(atLimit));
        const auto echoed = big.read();
        ASSERT_TRUE(echoed.isMessage()) << "a message of exactly the limit must pass: " << echoed.error();
        EXPECT_TRUE(echoed.data == atLimit);

        big.sendBinary(binaryPattern(c.size, 2)); // the server may stop reading before the end
        const auto closed = big.read();
        ASSERT_TRUE(closed.isClosed()) << closed.error();
        EXPECT_EQ(closed.closeCode, 1009);
        EXPECT_EQ(closed.closeReason, "message too big");

        // big finished connecting before bystander began, so its id comes first.
        const std::string bigId = harness.connectionIds()[0];
        ASSERT_TRUE(harness.waitForCount(bigId, Kind::Close, 1));
        // Sent after the Close of the other connection was recorded, so the echo shows that the
        // server still serves this one.
        ASSERT_TRUE(bystander.sendText("unaffected"));
        EXPECT_EQ(bystander.read().data, "unaffected");
        EXPECT_TRUE(bystander.close(1000, "done")) << bystander.lastError();

        harness.stop();
        const auto events = harness.eventsOf(bigId);
        EXPECT_EQ(harness.count(bigId, Kind::Close), 1u);
        EXPECT_EQ(harness.count(bigId, Kind::Message), 1u) << "only the message at the limit is delivered";
        ASSERT_EQ(events.back().kind, Kind::Close);
        EXPECT_EQ(events.back().closeCode, 1009);
        EXPECT_EQ(events.back().reason, "message too big");
    }
}

// "<sender>:<seq>:<body>" where the body is derived from sender and seq, so the client can check it.
std::string taggedMessage(const std::string& sender, int seq)
{
    // Sizes vary with seq: 0 gives an empty body, 3 gives 2991 bytes, and 149, the highest used
    // here, gives 148553. The modulo would first take effect at 151, with 547 bytes.
    const size_t size = static_cast<size_t>(seq) * 997 % 150000;
    // For sender "s1" and seq 3 the seed is 5, so the message starts "s1:3:fmta". Senders with
    // names of equal length get equal bodies and are told apart by the prefix.
    return sender + ":" + std::to_string(seq) + ":" + textPattern(size, static_cast<uint32_t>(seq + sender.size()));
}

TEST(WebSocketMessaging, ConcurrentSendersWhileReceivingNeverInterleaveFrames)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 150;
    constexpr int kEchoes = 150;
    ServerHarness harness; // echoes from the connection's thread, racing the senders below
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient client;
    ASSERT_TRUE(client.connect(harness.port())) << client.lastError();
    client.setFragmentSize(4096); // the echo requests go out in 4 KiB frames
    const std::string id = harness.waitForConnection(1);
    ASSERT_TRUE(harness.waitForCount(id, Kind::Open, 1));
    // All sender threads share this one socket with the connection's own thread, which is what
    // puts the frames at risk of mixing.
    auto socket = harness.socket(id);
    ASSERT_TRUE(socket);

    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                if (!socket->sendText(taggedMessage("s" + std::to_string(s), i)))
                    ++refused;
        });
    // The client reads nothing until these sends and the joins below are done, so outgoing
    // messages pile up on the server's side. Each of the five streams carries about 11 MB of
    // bodies.
    for (int i = 0; i < kEchoes; ++i)
        ASSERT_TRUE(client.sendText(taggedMessage("echo", i))) << client.lastError();
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(refused.load(), 0);

    std::map<std::string, int> nextSeq;
    // 4 * 150 sent by the threads plus 150 echoes make 750 messages; a lost one would leave the
    // last read without a message.
    for (int n = 0; n < kSenders * kPerSender + kEchoes; ++n)
    {
        const auto message = client.read();
        ASSERT_TRUE(message.isMessage()) << "message " << n << ": " << message.error();
        ASSERT_FALSE(message.isBinary());
        // Sender names and bodies contain no colon, so the first two are the separators. With no
        // colon at all, colon1 + 1 wraps to 0 and the second search fails too, so checking colon2
        // covers both.
        const auto colon1 = message.data.find(':');
        const auto colon2 = message.data.find(':', colon1 + 1);
        ASSERT_NE(colon2, std::string::npos) << "mangled message " << n;
        const std::string sender = message.data.substr(0, colon1);
        // In "s2:17:..." the colons are at 2 and 5, so this takes 2 characters from position 3,
        // the "17".
        const int seq = std::stoi(message.data.substr(colon1 + 1, colon2 - colon1 - 1));
        // Rebuilding the message from its own tag checks every byte, so a piece of another
        // sender's frame shows up even when the tag is intact.
        ASSERT_TRUE(message.data == taggedMessage(sender, seq)) << "message " << sender << ":" << seq << " arrived corrupted";
        // Order is promised within a sender, not between senders. A new name starts at 0 in the
        // map, and the increment sets the number expected next.
        EXPECT_EQ(seq, nextSeq[sender]++) << "messages of " << sender << " out of order";
    }
    for (int s = 0; s < kSenders; ++s)
        EXPECT_EQ(nextSeq["s" + std::to_string(s)], kPerSender);
    EXPECT_EQ(nextSeq["echo"], kEchoes);

    // After the storm the stream is still sound: the close handshake completes and the thread ends.
    EXPECT_TRUE(client.close(1000, "done", 2s)) << client.lastError();
    const auto stopping = std::chrono::steady_clock::now();
    harness.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_EQ(harness.count(id, Kind::Close), 1u);
}

TEST(WebSocketMessaging, ASlowHandlerStallsOnlyItsOwnConnectionAndHoldsBackItsNextMessage)
{
    // Declared before the harness, so that they are destroyed after it: the hook uses them from a
    // connection's thread.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    ServerHarness harness;
    harness.setMessageHook([&](WebSocket& socket, const std::string&, const WebSocketMessage& message) {
        if (message.str == "block")
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The limit of 15 seconds keeps a test that fails early, before it sets release, from
            // hanging on this handler for good.
            released.wait_for(lock, 15s, [&] { return release; });
        }
        socket.sendText(message.str);
    });
    ASSERT_TRUE(harness.start()) << harness.listenError();
    WsTestClient slow;
    WsTestClient quick;
    ASSERT_TRUE(slow.connect(harness.port())) << slow.lastError();
    const std::string slowId = harness.waitForConnection(1);
    ASSERT_TRUE(quick.connect(harness.port())) << quick.lastError();

    ASSERT_TRUE(slow.sendText("block"));
    // Once this is recorded, "block" has reached the server, so the next message is sure to come
    // behind it.
    ASSERT_TRUE(harness.waitForCount(slowId, Kind::Message, 1));
    ASSERT_TRUE(slow.sendText("behind the block"));

    for (int i = 0; i < 3; ++i)
    {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(quick.sendText("quick " + std::to_string(i)));
        const auto echoed = quick.read(5s);
        ASSERT_TRUE(echoed.isMessage()) << echoed.error();
        EXPECT_EQ(echoed.data, "quick " + std::to_string(i));
        // Far below the 15 seconds the blocked handler may wait, so connections sharing one thread
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the other connection was held up";
    }
    // The three round trips gave the second message time to arrive, so a count of 1 means it is
    // being held back.
    EXPECT_EQ(harness.count(slowId, Kind::Message), 1u) << "next message delivered while the handler still ran";

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that the handler cannot miss the wake-up between testing release
        // and going to sleep.
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(slow.read().data, "block");
    EXPECT_EQ(slow.read().data, "behind the block");
}

TEST(WebSocketMessaging, APeerThatStopsAnsweringPingsIsDroppedWhileAnsweringPeersStay)
{
    ServerHarness::Options options;
    options.pingIntervalSecs = 1;
    ServerHarness harness(options);
    ASSERT_TRUE(harness.start()) << harness.listenError();

    WsTestClient silent; // never reads, so never answers a ping
    ASSERT_TRUE(silent.connect(harness.port())) << silent.lastError();
    const std::string silentId = harness.waitForConnection(1);
    ASSERT_TRUE(harness.waitForCount(silentId, Kind::Open, 1));
    // Taken after Open was seen, so the measured time can fall a little short of the real one.
    const auto opened = std::chrono::steady_clock::now();

    WsTestClient answering; // reads all the time; Beast answers pings while reading
    ASSERT_TRUE(answering.connect(harness.port())) << answering.lastError();
    const std::string answeringId = harness.waitForConnection(2);
    WsTestClient::Frame last;
    // The server sends this client no messages, and pings are answered inside read(), so the loop
    // normally ends with the close frame from stop(). last belongs to this thread until the join.
    std::thread reader([&] {
        do
            last = answering.read(20s);
        while (last.isMessage());
    });

    // Waits longer than the 4 seconds allowed below, so a somewhat late drop fails with its
    // measured time and not merely as a missing event.
    ASSERT_TRUE(harness.waitForCount(silentId, Kind::Close, 1, 8s));
    const auto elapsed = std::chrono::steady_clock::now() - opened;
    // Rules out a drop at the first ping, about one second in, before the peer had any time to
    // answer it.
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LE(elapsed, 4s);
    const auto events = harness.eventsOf(silentId);
    EXPECT_EQ(events.back().closeCode, 1006);
    EXPECT_EQ(events.back().reason, "ping timeout");

    // The answering peer lives through more pings and stays open.
    EXPECT_FALSE(waitUntil(1500ms, [&] { return harness.count(answeringId, Kind::Close) > 0; }));
    EXPECT_EQ(harness.server().getClients().size(), 1u);

    // Called while the reader is still reading, so the close frame is answered and arrives as
    // 1001.
    harness.stop();
    reader.join();
    EXPECT_TRUE(last.isClosed()) << last.error();
    EXPECT_EQ(last.closeCode, 1001);
    EXPECT_EQ(harness.count(answeringId, Kind::Close), 1u);
}

} // namespace
} // namespace ws::test
