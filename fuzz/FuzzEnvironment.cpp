#include "FuzzEnvironment.h"
#include "server/WireJson.h"

#include <boost/json/src.hpp> // Boost.JSON compiled into this file (header-only use)

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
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

    static juce::ScopedJuceInitialiser_GUI juce;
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

bool isStrictJson (const std::string& text, std::string& why)
{
    boost::json::parse_options options;
    options.max_depth = 1u << 20;
    boost::system::error_code ec;
    boost::json::monotonic_resource memory;
    (void) boost::json::parse (text, ec, &memory, options);
    if (ec)
        why = ec.message();
    return ! ec;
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
    if (ec || text.find ("\\u") != std::string::npos)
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
