// Fuzz target: one binary frame from an admitted editor connection (the effect upload: header length,
// JSON header, WAV payload), through the bridge's real BridgeServer::handleBinary and, for a "renderFx"
// header, the real effect render, answered over a real WebSocket connection.
//
// Per input it checks that:
// - a frame too short, with a header length beyond the frame, or whose header is not a "renderFx"
//   request gets no answer at all;
// - a "renderFx" request gets exactly one binary "render" frame (no session exists here, so its header
//   says "ok" false) and no text frame; its header is strict JSON and echoes the request id;
// - nothing stays behind once the connection has gone.
// Headers that a strict JSON parser reads differently from the program's lenient one get the weaker
// check of at most one answer.
#include "BridgeUnderTest.h"
#include "FuzzEnvironment.h"
#include "WireFrame.h"

#include "server/WireJson.h"

#include <boost/json.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzz::setUpOnce();
    static fuzz::BridgeUnderTest bridge;

    const std::string frame (reinterpret_cast<const char*> (data), size);
    const auto parts = WireFrame::split (frame);
    const bool wellFormed = size >= 8 && parts.complete;
    const std::string header = wellFormed ? std::string (parts.header) : std::string();
    const auto type = wellFormed ? fuzz::strictRequestType (header) : std::optional<std::string> (std::string());

    const auto answers = bridge.dispatch (frame, true);
    const auto counts = std::to_string (answers.texts.size()) + " text and " + std::to_string (answers.binaries.size()) + " binary answers";
    FUZZ_CHECK (answers.texts.empty(), counts << ": a binary frame never gets a text answer");
    if (! type)
    {
        FUZZ_CHECK (answers.binaries.size() <= 1, counts << " to one frame");
    }
    else if (*type != "renderFx")
    {
        FUZZ_CHECK (answers.binaries.empty(), counts << " to a frame that is ignored");
    }
    else
    {
        FUZZ_CHECK (answers.binaries.size() == 1, counts << ", one render reply owed");
        boost::system::error_code ec;
        const auto reply = fuzz::parseStrictJson (fuzz::headerOfFrame (answers.binaries.front()), ec).as_object();
        FUZZ_CHECK (reply.contains ("ok") && reply.at ("ok") == false, "an effect render without a session succeeded");
        const auto requestId = WireJson::parse (header).getProperty ("requestId", "").toString().toStdString();
        FUZZ_CHECK (reply.contains ("requestId") && reply.at ("requestId") == requestId.c_str(), "the request id was not echoed");
    }

    bridge.closeAndCheckNothingStays (wellFormed ? WireJson::parse (header).getProperty ("sessionId", "").toString() : juce::String());
    return 0;
}
