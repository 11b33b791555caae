// Start-up, the log file, shut-down and the process-level behaviour of the real program.
#include "LoopbackPort.h"
#include "BridgeProcess.h"
#include "TempHome.h"
#include "WsTestClient.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The log checks below spell out 41890 in their strings, so a new value here has to be made there
// as well. The port is shared by the tests, so a bridge left running by one would block the next.
constexpr int bridgePort = 41890;

// The sign is tested first because a negative value is no wait status and the macros would misread
// it. A process killed by a signal fails WIFEXITED, and an exit code of 3 fails the last
// comparison.
bool exitedCleanly (int status) { return status >= 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0; }

// Returns the raw reply text. The fallback "no connection" holds none of the JSON fragments the
// callers search for, so a failed connection fails their checks too.
std::string helloOverSocket()
{
    WsTestClient client;
    if (! client.connect (bridgePort))
        return "no connection";
    client.sendText (R"({"type":"hello"})");
    return client.readType ("hello").data;
}
}

TEST (Startup, FirstStartCreatesTheDataFolderAndTheLogWithItsHeaderThenListens)
{
    TempHome home;
    BridgeProcess bridge (home.path());
    ASSERT_TRUE (bridge.startAndWaitUntilServing());

    EXPECT_TRUE (home.dataFolder().isDirectory());
    const auto log = bridge.log();
    EXPECT_TRUE (log.contains ("Vellumark Bridge 0.1.1")) << log;
    EXPECT_TRUE (log.contains ("Log started: ")) << log;
    EXPECT_TRUE (log.contains ("Listening on ws://127.0.0.1:41890")) << log;
    EXPECT_NE (helloOverSocket().find ("\"app\": \"Vellumark Bridge\""), std::string::npos);

    EXPECT_TRUE (exitedCleanly (bridge.stop (SIGTERM, 20000)));
}

TEST (Startup, AnOversizedLogIsCutToItsLast512KiBFromALineBoundaryBeforeTheNewHeader)
{
    TempHome home;
    home.dataFolder().createDirectory();
    std::string text;
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i)
        text += "old line " + juce::String (i).paddedLeft ('0', 7).toStdString() + " of the previous run\n";
    const juce::String old (text);
    // Neither UTF-16 nor a byte order mark, and "\n" kept as it is: the file's bytes match the
    // string the kept part is compared with.
    ASSERT_TRUE (home.logFile().replaceWithText (old, false, false, "\n"));

    BridgeProcess bridge (home.path());
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    bridge.stop (SIGTERM, 20000);

    const auto log = home.logFile().loadFileAsString();
    const auto headerStart = log.indexOf ("*****");
    // An index of -1 would mean no header, and 0 that nothing of the old text was left before it.
    ASSERT_GT (headerStart, 0);
    const auto kept = log.substring (0, headerStart).trimCharactersAtEnd ("\r\n"); // the header opens with a line break
    EXPECT_LE (kept.getNumBytesAsUTF8(), 524288u);
    EXPECT_GT (kept.getNumBytesAsUTF8(), 500000u);

    // Every kept line is whole: the cut fell on a line boundary.
    auto lines = juce::StringArray::fromLines (kept.trim());
    // Keeps the loop below from passing on a nearly empty list.
    ASSERT_GT (lines.size(), 1000);
    for (const auto& line : lines)
        ASSERT_TRUE (line.startsWith ("old line ") && line.endsWith (" of the previous run")) << line;
    // Whole lines could still come from the wrong place; this proves they are the end of the old
    // log.
    EXPECT_TRUE (old.trimEnd().endsWith (kept.trimStart()));
}

TEST (Startup, APortAlreadyTakenIsLoggedWithTheReasonAndTheProgramKeepsRunning)
{
    LoopbackPortBlocker blocker (bridgePort);
    ASSERT_TRUE (blocker.isListening());

    TempHome home;
    BridgeProcess bridge (home.path());
    // True even with the port taken, so this call alone does not prove that the socket is
    // listening.
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    blocker.release();

    const auto log = bridge.log();
    const auto failure = juce::String::fromUTF8 ("FAILED to listen on 127.0.0.1:41890 \xe2\x80\x94 ");
    ASSERT_TRUE (log.contains (failure)) << log;
    const auto reason = log.fromFirstOccurrenceOf (failure, false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
    EXPECT_TRUE (reason.isNotEmpty());
    EXPECT_FALSE (log.contains ("Listening on ws://"));

    juce::Thread::sleep (1000);
    EXPECT_TRUE (bridge.isRunning());
    EXPECT_TRUE (exitedCleanly (bridge.stop (SIGTERM, 20000)));
}

TEST (Startup, QuitRequestsFromTheSystemRunTheNormalShutDown)
{
    for (int signal : { SIGTERM, SIGINT })
    {
        TempHome home;
        BridgeProcess bridge (home.path());
        ASSERT_TRUE (bridge.startAndWaitUntilServing());
        // Connected before the signal, so the shut-down has an open client to deal with.
        WsTestClient client;
        ASSERT_TRUE (client.connect (bridgePort));

        EXPECT_TRUE (exitedCleanly (bridge.stop (signal, 20000))) << "signal " << signal;
        // The listener closed its clients on the way out and the port is free again.
        EXPECT_NE (client.read (5000).kind, WsTestClient::Frame::timedOut);
        WsTestClient after;
        EXPECT_FALSE (after.connect (bridgePort, {}, 1000));
    }
}

TEST (Startup, ASecondLaunchHandsOverToTheRunningInstanceAndExits)
{
    TempHome home;
    BridgeProcess first (home.path());
    ASSERT_TRUE (first.startAndWaitUntilServing());

    TempHome otherHome; // the instance lock is machine-wide, not per HOME
    for (auto* secondHome : { &home, &otherHome })
    {
        BridgeProcess second (secondHome->path());
        ASSERT_TRUE (second.start());
        EXPECT_TRUE (exitedCleanly (second.waitForExit (15000)));
        // Telling only in the second pass, where the launch uses otherHome: it must exit without
        // creating a log there.
        EXPECT_FALSE (otherHome.logFile().existsAsFile());
    }

    EXPECT_TRUE (first.isRunning());
    EXPECT_NE (helloOverSocket().find ("\"type\": \"hello\""), std::string::npos);
    // Equal first and last positions mean the line occurs once. Both would be -1 if it were
    // absent, but the hello above has shown that the socket is served.
    EXPECT_EQ (first.log().indexOf ("Listening on ws://"), first.log().lastIndexOf ("Listening on ws://"));
}

TEST (Startup, ACrashSignalAppendsTheCrashReportToTheLog)
{
    TempHome home;
    BridgeProcess bridge (home.path());
    ASSERT_TRUE (bridge.startAndWaitUntilServing());

    const auto status = bridge.stop (SIGSEGV, 15000);
    // Needed before the next check, since exitedCleanly is also false for a negative status, which
    // would pass for a crash.
    ASSERT_GE (status, 0);
    EXPECT_FALSE (exitedCleanly (status));

    const auto log = bridge.log();
    ASSERT_TRUE (log.contains ("CRASH! signal 11\n")) << log;
    const auto report = log.fromFirstOccurrenceOf ("CRASH! signal 11\n", false, false);
    EXPECT_GE (juce::StringArray::fromLines (report.trim()).size(), 2) << "a backtrace follows the first line";
}

TEST (Startup, WithoutADisplayTheBridgeServesTheSocketAndSaysSo)
{
    TempHome home;
    BridgeProcess bridge (home.path(), { { "DISPLAY", "\x01unset" } });
    ASSERT_TRUE (bridge.startAndWaitUntilServing());
    EXPECT_TRUE (bridge.log().contains ("No display: running without the status window and tray icon"));
    EXPECT_NE (helloOverSocket().find ("\"type\": \"hello\""), std::string::npos);
    EXPECT_TRUE (exitedCleanly (bridge.stop (SIGTERM, 20000)));
}
