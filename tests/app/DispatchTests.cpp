// Dispatch of text frames, the error reply, the trace in the log file, and "hello", byte for byte.
#include "BridgeFixture.h"

using Dispatch = BridgeFixture;

// The reply is compared as raw text, so key order, the space after each colon and comma, the
// version and the four capability flags are all pinned: a change to any of them in the bridge must
// be made here too. The unknown "extra" field leaves the reply untouched.
TEST_F (Dispatch, HelloIsAnsweredByteForByteWithKeysInOrder)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    ASSERT_TRUE (client.sendText (R"({"type":"hello","extra":[1,2,3]})"));
    const auto reply = client.readType ("hello");
    EXPECT_EQ (reply.data,
               R"({"type": "hello", "app": "Vellumark Bridge", "version": "0.1.1", "os": "linux", )"
               R"("capabilities": {"vst3": true, "clap": false, "render": true, "ui": true}})");
    // The trace holds the request as it was sent, without the spacing the bridge puts into its own
    // replies.
    EXPECT_TRUE (bridge->waitForLog (R"(recv: {"type":"hello","extra":[1,2,3]})", 5000));
}

TEST_F (Dispatch, UnknownOrUnreadableRequestsGetTheErrorReplyAndATrace)
{
    struct Case { std::string frame; std::string expectedReply; };
    // The prefix up to the padding is 22 characters, so the first 200 characters of this frame are
    // that prefix and 178 times 'y'.
    const std::string longUnknown = R"({"type":"nope","pad":")" + std::string (5000, 'y') + "\"}";
    // A missing or null type, a non-object, unreadable text and an empty frame all give an empty
    // name. The number 5 is turned into text, names are case-sensitive, and "renderFx" counts as
    // unknown when it comes as text. The control character must be escaped again in the reply, and
    // 100 KB of open brackets must end in the same error instead of exhausting a parser's stack.
    const Case cases[] = {
        { "{}",                      R"({"type": "error", "message": "unknown message type: "})" },
        { "[]",                      R"({"type": "error", "message": "unknown message type: "})" },
        { "not json at all",         R"({"type": "error", "message": "unknown message type: "})" },
        { "",                        R"({"type": "error", "message": "unknown message type: "})" },
        { R"({"type":"HELLO"})",     R"({"type": "error", "message": "unknown message type: HELLO"})" },
        { R"({"type":5})",           R"({"type": "error", "message": "unknown message type: 5"})" },
        { R"({"type":null})",        R"({"type": "error", "message": "unknown message type: "})" },
        { R"({"type":"renderFx"})",  R"({"type": "error", "message": "unknown message type: renderFx"})" },
        { R"({"type":"a\u0007b"})",  "{\"type\": \"error\", \"message\": \"unknown message type: a\\u0007b\"}" },
        { std::string (100 * 1024, '['), R"({"type": "error", "message": "unknown message type: "})" },
        { longUnknown,               R"({"type": "error", "message": "unknown message type: nope"})" },
    };

    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    // Each reply is read before the next frame goes out, so a mismatch belongs to the frame named
    // in the message.
    for (const auto& c : cases)
    {
        ASSERT_TRUE (client.sendText (c.frame));
        const auto reply = client.readType ("error");
        EXPECT_EQ (reply.data, c.expectedReply) << "for: " << c.frame.substr (0, 60);
    }

    // The connection is still usable after all of that.
    ASSERT_TRUE (client.sendText (R"({"type":"hello"})"));
    EXPECT_TRUE (client.readType ("hello").isText());

    EXPECT_TRUE (bridge->waitForLog ("recv: {}\n", 5000));
    EXPECT_TRUE (bridge->log().contains ("recv: not json at all\n"));
    EXPECT_TRUE (bridge->log().contains ("recv: \n"));
    // The newline straight after 200 characters shows where the trace is cut; the check for 201
    // characters then proves that no longer copy of the frame is in the log.
    const auto traced = "recv: " + juce::String (longUnknown.substr (0, 200)) + "\n";
    EXPECT_TRUE (bridge->log().contains (traced));
    EXPECT_FALSE (bridge->log().contains (juce::String (longUnknown.substr (0, 201))));
}

TEST_F (Dispatch, ListIsNotTracedAndNoteMessagesAreNeither)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    ASSERT_TRUE (client.sendText (R"({"type":"list","marker":"L1"})"));
    const auto reply = client.readType ("plugins");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the scanning value and the list itself open.
    EXPECT_TRUE (reply.data.rfind (R"({"type": "plugins", "scanning": )", 0) == 0) << reply.data;
    ASSERT_TRUE (client.sendText (R"({"type":"noteOn","marker":"N1"})"));
    // This traced request goes last on the same connection. Once its marker is in the log, the
    // absence of L1 and N1 means they were not traced, not merely that the log had yet to catch
    // up.
    ASSERT_TRUE (client.sendText (R"({"type":"hello","marker":"H1"})"));
    ASSERT_TRUE (client.readType ("hello").isText());
    ASSERT_TRUE (bridge->waitForLog ("H1", 5000));
    EXPECT_FALSE (bridge->log().contains ("L1"));
    EXPECT_FALSE (bridge->log().contains ("N1"));
}

TEST_F (Dispatch, AClientThatLeavesRightAfterHelloCostsNothing)
{
    {
        WsTestClient client;
        ASSERT_TRUE (client.connect (bridgePort));
        ASSERT_TRUE (client.sendText (R"({"type":"hello","marker":"gone"})"));
        // The connection goes without the reply being read, so the bridge may be answering a
        // client that is no longer there.
        client.drop();
    }
    // Waiting for this line makes sure the bridge has dealt with the lost connection before the
    // next client tests it.
    ASSERT_TRUE (bridge->waitForLog ("Editor disconnected", 10000));
    WsTestClient next;
    ASSERT_TRUE (next.connect (bridgePort));
    ASSERT_TRUE (next.sendText (R"({"type":"hello"})"));
    EXPECT_TRUE (next.readType ("hello").isText());
    EXPECT_TRUE (bridge->isRunning());
}
