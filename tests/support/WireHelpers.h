#pragma once
#include "WireFrame.h"
#include "WsTestClient.h"
#include <juce_core/juce_core.h>
#include <initializer_list>
#include <string>
#include <utility>

/*  What the tests and the benchmarks say on the wire in JUCE's terms: requests built from JUCE values, and
    the catalogue as "list" answers it. Binary frames are WireFrame's. Test thread only. */
namespace WireHelpers
{
/** A request: a JSON object of those keys in that order, on one line as JUCE writes it
    ({"type": "unload", "sessionId": "a"}). */
inline std::string request (std::initializer_list<std::pair<const char*, juce::var>> keys)
{
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    for (const auto& [key, value] : keys)
        o->setProperty (key, value);
    return juce::JSON::toString (juce::var (o.get()), true).toStdString();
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
