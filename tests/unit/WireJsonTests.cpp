// The wire JSON: JUCE's one-line format, always valid JSON, and a bound on nesting.
#include "server/WireJson.h"
#include <gtest/gtest.h>

namespace
{
// Builds the object values for the format test. Properties are set in list order, so { z, a } must
// come out as z then a; repeating a key would replace its earlier value instead of adding a second
// entry.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The returned var takes its own reference to the object, which keeps it alive after this
    // pointer goes out of scope.
    juce::DynamicObject::Ptr o (new juce::DynamicObject());
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o.get());
}
}

TEST (WireJson, WritesJucesOneLineFormatWithKeysInInsertionOrder)
{
    struct Case { juce::var value; std::string expected; };
    const Case cases[] = {
        { object ({ { "type", "hello" }, { "ok", true }, { "n", 42 }, { "list", juce::Array<juce::var> { 1, "a", false } } }),
          R"({"type": "hello", "ok": true, "n": 42, "list": [1, "a", false]})" },
        { object ({ { "z", 1 }, { "a", 2 } }), R"({"z": 1, "a": 2})" },
        { object ({ { "empty", juce::Array<juce::var>() }, { "nothing", juce::var() } }), R"({"empty": [], "nothing": null})" },
        { object ({ { "x", 0.25 } }), R"({"x": 0.25})" },
        { juce::var ("quote \" backslash \\ tab \t newline \n"), R"("quote \" backslash \\ tab \t newline \n")" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (WireJson::toString (c.value), c.expected);
        // Checks the hand-written text against JUCE's own one-line output at 15 decimal places, so
        // a change on either side shows up.
        EXPECT_EQ (WireJson::toString (c.value), juce::JSON::toString (c.value, true, 15).toStdString()) << "differs from JUCE";
    }
}

TEST (WireJson, EveryStringIsWrittenAsValidJson)
{
    // JUCE writes U+0007 as "\a", which is not JSON; every control character must be \u-escaped.
    for (juce::juce_wchar c = 1; c < 32; ++c)
    {
        // The loop starts at 1 because a null character would end the juce::String and leave it
        // empty.
        const juce::String text = juce::String::charToString (c);
        const auto written = WireJson::toString (juce::var (text));
        // The brackets put the string inside an array, so a failed parse shows up as a non-array
        // and back[0] is the decoded text.
        const auto back = juce::JSON::parse (juce::String ("[") + written + "]");
        ASSERT_TRUE (back.isArray()) << "char " << (int) c << " written as " << written;
        EXPECT_EQ (back[0].toString(), text);
    }
    EXPECT_EQ (WireJson::toString (juce::var (juce::String::charToString (7))), "\"\\u0007\"");

    const auto unicode = juce::String::fromUTF8 ("\xe2\x80\x94 \xf0\x9f\x8e\xb9 \xc3\xa9");
    // U+1F3B9 doesn't fit in four hex digits, so it becomes a surrogate pair: less 0x10000 it is
    // 0xF3B9, whose top bits 0x3C give d83c and low ten bits 0x3B9 give dfb9.
    EXPECT_EQ (WireJson::toString (juce::var (unicode)), "\"\\u2014 \\ud83c\\udfb9 \\u00e9\"");
    const auto bmp = juce::String::fromUTF8 ("\xe2\x80\x94 \xc3\xa9");
    EXPECT_EQ (juce::JSON::parse ("[" + juce::String (WireJson::toString (juce::var (bmp))) + "]")[0].toString(), bmp);
}

TEST (WireJson, OverDeepNestingIsUnreadableInsteadOfOverflowingTheStack)
{
    // These 102400 brackets are never closed, so the exact limit is pinned by the balanced texts
    // below.
    const std::string deep (100 * 1024, '[');
    EXPECT_TRUE (WireJson::parse (deep).isVoid());

    // The limit is inclusive: maxDepth balanced levels parse, and one more pair around the same
    // text gives void.
    std::string justDeepEnough = std::string (WireJson::maxDepth, '[') + std::string (WireJson::maxDepth, ']');
    EXPECT_TRUE (WireJson::parse (justDeepEnough).isArray());
    EXPECT_TRUE (WireJson::parse ("[" + justDeepEnough + "]").isVoid());

    // Brackets inside strings do not count.
    EXPECT_TRUE (WireJson::parse (R"({"type":")" + deep + R"("})").isObject());
}

TEST (WireJson, ParsesOnlyObjectsAndArraysAtTheTop)
{
    EXPECT_TRUE (WireJson::parse (R"({"type":"hello"})").isObject());
    EXPECT_TRUE (WireJson::parse ("[1,2]").isArray());
    // "5", "\"text\"" and "null" are valid JSON but still give void, because the top level must be
    // a container.
    for (const char* text : { "", "not json", "5", "\"text\"", "{\"type\":", "null" })
        EXPECT_TRUE (WireJson::parse (text).isVoid()) << text;
}
