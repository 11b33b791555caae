#pragma once
#include "WsTestClient.h"
#include <juce_core/juce_core.h>
#include <string>

/*  What the tests and the benchmarks say on the wire besides single requests: a binary frame as the
    program reads and writes it, and the catalogue as "list" answers it. Test thread only. */
namespace WireHelpers
{
/** A binary frame: the header's length (unsigned 32-bit, little-endian), the JSON header, the payload. */
inline std::string binaryFrame (const std::string& headerJson, const void* payload, size_t size)
{
    std::string frame (4, '\0');
    const auto n = (juce::uint32) headerJson.size();
    for (int i = 0; i < 4; ++i)
        frame[(size_t) i] = (char) ((n >> (8 * i)) & 0xff);
    frame += headerJson;
    frame.append (static_cast<const char*> (payload), size);
    return frame;
}

/** The catalogue as "list" answers it. The reply and a scan's broadcasts share their type: broadcasts
    still queued from a scan are read past until a message says no scan runs. Void on time-out. */
inline juce::var listPlugins (WsTestClient& via)
{
    via.sendText (R"({"type":"list"})");
    for (;;)
    {
        const auto frame = via.readType ("plugins", 10000);
        if (! frame.isText())
            return {};
        const auto message = juce::JSON::parse (juce::String (frame.data));
        if (! (bool) message["scanning"])
            return message;
    }
}

/** The catalogue id of the named plug-in; empty when it is not listed. */
inline juce::String pluginIdIn (WsTestClient& via, const juce::String& name)
{
    const auto list = listPlugins (via);
    if (auto* entries = list["plugins"].getArray())
        for (const auto& entry : *entries)
            if (entry["name"].toString() == name)
                return entry["id"].toString();
    return {};
}
}
