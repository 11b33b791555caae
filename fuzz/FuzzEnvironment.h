// FuzzEnvironment: what every fuzz target sets up once before its first input: a private HOME (so the
// program's data folder is a fresh temporary one), JUCE's message manager on the fuzzing thread, and a
// logger that drops the program's log file lines. Also strict JSON checks for what the program sends.
// Threads: everything here runs on the fuzzing thread, which is the JUCE message thread.
#pragma once

#include <juce_events/juce_events.h>

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#define FUZZ_CHECK(condition, what)                                                                   \
    do                                                                                                \
    {                                                                                                 \
        if (! (condition))                                                                            \
        {                                                                                             \
            std::cerr << "FUZZ CHECK FAILED: " << #condition << " — " << what << std::endl;          \
            std::abort();                                                                             \
        }                                                                                             \
    } while (false)

namespace fuzz
{
// Once per process: HOME in a new temporary folder, BRIDGE_NO_PLAYER set, the message manager made on
// this thread, log lines dropped.
void setUpOnce();

// Runs every message posted to the message thread so far (and those they post), then returns.
void dispatchPendingMessages();

// The "type" a request's JSON gives, read by a strict parser of our own: "" when the text is a JSON value
// without a string "type" or is nested deeper than the program reads; nothing when a strict reading may
// differ from the program's more lenient one (text that is not strict JSON, escapes, a "type" key spelled
// twice, or an empty key, which JUCE's parser refuses), so only weaker checks apply.
std::optional<std::string> strictRequestType (const std::string& text);

// True when text is one RFC 8259 JSON value (valid UTF-8, any nesting depth); sets `why` otherwise.
bool isStrictJson (const std::string& text, std::string& why);
// That value (any nesting depth; \\u escapes of lone surrogates read as U+FFFD); ec set if there is none.
boost::json::value parseStrictJson (const std::string& text, boost::system::error_code& ec);
} // namespace fuzz
