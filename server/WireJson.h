#pragma once
#include <juce_core/juce_core.h>
#include <string>

/*  Reads and writes the JSON of the wire protocol.

    Parsing is JUCE's JSON::parse behind a nesting bound: JUCE's parser recurses once per level without a
    limit, so a frame of a few hundred kilobytes of "[" would overflow a connection thread's stack. Text
    nested deeper than maxDepth is treated as unreadable (a void var), like any other text that is not JSON,
    and so is text that is not valid UTF-8 (JUCE's parser would read past the end of a broken sequence;
    text frames arrive checked, but the binary frames' headers do not).

    Writing produces exactly JUCE's one-line format (`JSON::toString (value, true, 15)`: keys in insertion
    order, ": " and ", " separators) but always valid JSON: JUCE writes U+0007 as "\a", which JSON does not
    have, so every control character without a short JSON escape is written as \u00XX here.

    Stateless; any thread.
*/
class WireJson
{
public:
    static constexpr int maxDepth = 512;

    static juce::var parse (const std::string& utf8);
    static juce::var parse (const char* utf8, size_t size);
    static std::string toString (const juce::var& value);

    /** A VST3 parameter id as the wire gives it: a whole number 0..4294967295, or the same in decimal
        digits in a string. False for anything else. */
    static bool readParameterId (const juce::var& given, juce::uint32& id);

    /** True when the text opens more than maxDepth arrays or objects inside each other. */
    static bool isNestedTooDeep (const char* utf8, size_t size);
};
