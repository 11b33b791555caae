#include "FuzzEnvironment.h"
#include "server/WireJson.h"

#include <boost/json/src.hpp> // Boost.JSON compiled into this file (header-only use)

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace juce
{
// JUCE's own step of its message loop (juce_linux_Messaging.cpp): runs pending messages and returns false
// once none is left. Declared here because JUCE only exposes it through its modal loops.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace fuzz
{
namespace
{
struct DroppingLogger final : juce::Logger
{
    void logMessage (const juce::String&) override {}
};
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    char home[] = "/tmp/vb-fuzz-home-XXXXXX";
    if (mkdtemp (home) == nullptr)
    {
        std::perror ("mkdtemp");
        std::abort();
    }
    setenv ("HOME", home, 1);
    setenv ("BRIDGE_NO_PLAYER", "1", 1);

    // Never shut down: the process ends with JUCE still set up. Destroyed with the other statics, it would
    // run JUCE's shut-down after JUCE's own static list of objects to delete at shut-down was gone.
    static const auto* initialiser = new juce::ScopedJuceInitialiser_GUI();
    (void) initialiser;
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    static DroppingLogger logger;
    juce::Logger::setCurrentLogger (&logger);
}

void dispatchPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

boost::json::value parseStrictJson (const std::string& text, boost::system::error_code& ec)
{
    // RFC 8259's grammar lets a \\u escape name a surrogate of its own (what a browser's JSON.parse gives
    // back as such), which Boost.JSON refuses: such escapes are read as U+FFFD here.
    auto checked = text;
    for (size_t at = 0; at + 1 < checked.size(); ++at)
    {
        if (checked[at] != '\\')
            continue;
        if (checked[at + 1] == 'u' && at + 6 <= checked.size())
        {
            const auto unit = std::strtoul (checked.substr (at + 2, 4).c_str(), nullptr, 16);
            if (unit >= 0xd800 && unit <= 0xdfff)
                checked.replace (at + 2, 4, "fffd");
        }
        ++at; // the escaped character
    }

    boost::json::parse_options options;
    options.max_depth = 1u << 20;
    return boost::json::parse (checked, ec, {}, options);
}

bool isStrictJson (const std::string& text, std::string& why)
{
    boost::system::error_code ec;
    (void) parseStrictJson (text, ec);
    if (ec)
        why = ec.message();
    return ! ec;
}

namespace
{
// JUCE's JSON parser refuses an object key that is empty, where strict JSON allows it.
bool hasEmptyKey (const boost::json::value& value)
{
    if (const auto* object = value.if_object())
    {
        for (const auto& entry : *object)
            if (entry.key().empty() || hasEmptyKey (entry.value()))
                return true;
    }
    else if (const auto* array = value.if_array())
    {
        for (const auto& element : *array)
            if (hasEmptyKey (element))
                return true;
    }
    return false;
}
}

std::optional<std::string> strictRequestType (const std::string& text)
{
    boost::json::parse_options options;
    options.max_depth = WireJson::maxDepth;
    boost::system::error_code ec;
    boost::json::monotonic_resource memory;
    const auto value = boost::json::parse (text, ec, &memory, options);
    if (ec == boost::json::error::too_deep)
        return std::string(); // JSON nested beyond the program's bound is unreadable to it: an "error" reply
    if (ec || text.find ("\\u") != std::string::npos || hasEmptyKey (value))
        return std::nullopt;
    if (const auto first = text.find ("\"type\""); first != std::string::npos && text.find ("\"type\"", first + 1) != std::string::npos)
        return std::nullopt;

    if (const auto* object = value.if_object())
        if (const auto* type = object->if_contains ("type"))
            if (const auto* s = type->if_string())
                return std::string (s->data(), s->size());
    return std::string();
}
} // namespace fuzz
