// Fuzz target: one text frame from an admitted editor connection, through the bridge's real dispatch
// (BridgeServer::handleText, with a real PluginHost behind it), answered over a real WebSocket connection.
//
// Per input it checks that:
// - a request gets exactly the answer it is owed: none for "noteOn"/"noteOff", one binary "render" frame
//   for "render", one text frame of the matching reply type for every other request (the "error" reply
//   for unknown types and unreadable text), and nothing else;
// - every answer is strict JSON (RFC 8259, valid UTF-8): text frames, and binary frames' headers;
// - nothing stays behind once the connection has gone: no registry entry, no loaded session (no plug-in
//   can load here: the catalogue holds at most what a "scan" found, and the fuzzer does not guess ids).
// Text that a strict JSON parser reads differently from the program's lenient one gets the weaker check
// of at most one answer.
#include "BridgeUnderTest.h"
#include "FuzzEnvironment.h"

#include "server/WireJson.h"

#include <cstdint>
#include <string>
#include <utility>

namespace
{
enum class Owed { none, text, binary, atMostOne };

std::pair<Owed, std::string> owedFor (const std::string& input)
{
    const auto type = fuzz::strictRequestType (input);
    if (! type)
        return { Owed::atMostOne, {} };

    static const std::pair<const char*, const char*> replies[] = {
        { "hello", "hello" },       { "list", "plugins" },      { "scan", "scanStarted" },
        { "load", "loaded" },       { "openUI", "uiShown" },    { "closeUI", "uiHidden" },
        { "getState", "state" },    { "unload", "unloaded" },
    };
    if (*type == "noteOn" || *type == "noteOff")
        return { Owed::none, {} };
    if (*type == "render")
        return { Owed::binary, "render" };
    for (const auto& [request, reply] : replies)
        if (*type == request)
            return { Owed::text, reply };
    return { Owed::text, "error" };
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzz::setUpOnce();
    static fuzz::BridgeUnderTest bridge;

    const std::string input (reinterpret_cast<const char*> (data), size);
    const auto [owed, replyType] = owedFor (input);
    const auto answers = bridge.dispatch (input, false);
    const auto& texts = answers.texts;
    const auto& binaries = answers.binaries;
    const auto counts = [&] { return std::to_string (texts.size()) + " text and " + std::to_string (binaries.size()) + " binary answers"; };

    switch (owed)
    {
        case Owed::none:
            FUZZ_CHECK (texts.empty() && binaries.empty(), counts() << " to a request that gets none");
            break;
        case Owed::text:
            FUZZ_CHECK (texts.size() == 1 && binaries.empty(), counts() << ", one text answer owed");
            FUZZ_CHECK (fuzz::typeOfStrictJsonObject (texts.front()) == replyType,
                        "answered " << texts.front().substr (0, 200) << ", owed " << replyType);
            break;
        case Owed::binary:
            FUZZ_CHECK (texts.empty() && binaries.size() == 1, counts() << ", one binary answer owed");
            break;
        case Owed::atMostOne:
            FUZZ_CHECK (texts.size() + binaries.size() <= 1, counts() << " to one request");
            break;
    }

    bridge.closeAndCheckNothingStays (WireJson::parse (input).getProperty ("sessionId", "").toString());
    return 0;
}
