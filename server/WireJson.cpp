/*
 * Converts wire text to a var and back. Incoming text must pass a nesting check and a UTF-8 check
 * before JUCE's parser sees it. Outgoing values go through a recursive writer that handles arrays,
 * objects and strings itself and leaves the other values to JUCE. Parameter ids are checked
 * separately, on values already parsed.
 */
#include "WireJson.h"

namespace
{
// The output is pure ASCII. For a"b the run a is flushed, the quote is written as \" and b is
// flushed after the loop.
void writeString (juce::MemoryOutputStream& out, const juce::String& text)
{
    out << '"';
    const char* plainStart = nullptr; // a run of characters written as they are, copied in one go
    const auto flushPlain = [&] (const char* end)
    {
        if (plainStart != nullptr)
            out.write (plainStart, (size_t) (end - plainStart));
        plainStart = nullptr;
    };

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        // Taken before getAndAdvance moves p, so a flush ends just before the character that needs
        // escaping.
        const auto* here = p.getAddress();
        const auto c = p.getAndAdvance();
        if (c >= 32 && c < 127 && c != '"' && c != '\\')
        {
            if (plainStart == nullptr)
                plainStart = here;
            continue;
        }

        flushPlain (here);
        switch (c)
        {
            case '\"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            case '\t': out << "\\t"; break;
            case '\r': out << "\\r"; break;
            case '\n': out << "\\n"; break;
            default:
            {
                // Like JUCE: everything else as \uXXXX, characters beyond the BMP as a surrogate pair.
                juce::CharPointer_UTF16::CharType units[2] = {};
                juce::CharPointer_UTF16 utf16 (units);
                utf16.write (c);
                const int count = juce::CharPointer_UTF16::getBytesRequiredFor (c) > 2 ? 2 : 1;
                // Without the uint16 cast a surrogate would be sign-extended and print eight
                // digits.
                for (int i = 0; i < count; ++i)
                    out << "\\u" << juce::String::toHexString ((int) (juce::uint16) units[i]).paddedLeft ('0', 4);
                break;
            }
        }
    }
    // A run that reaches the end of the text has no later character to flush it.
    flushPlain (text.getCharPointer().getAddress() + text.getNumBytesAsUTF8());
    out << '"';
}

void write (juce::MemoryOutputStream& out, const juce::var& value)
{
    if (value.isString())
    {
        writeString (out, value.toString());
    }
    else if (auto* array = value.getArray())
    {
        out << '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out << ", ";
            write (out, array->getReference (i));
        }
        out << ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out << '{';
        const auto& properties = object->getProperties();
        for (int i = 0; i < properties.size(); ++i)
        {
            if (i > 0)
                out << ", ";
            writeString (out, properties.getName (i).toString());
            out << ": ";
            write (out, properties.getValueAt (i));
        }
        out << '}';
    }
    else
    {
        // Numbers, booleans and null are written exactly as JUCE writes them.
        out << juce::JSON::toString (value, true, 15);
    }
}
}

// Brackets inside strings do not count. The 512th open level passes, the 513th returns true. Bytes
// of multi-byte characters never equal these ASCII signs, so this can run before the UTF-8 check.
bool WireJson::isNestedTooDeep (const char* text, size_t size)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (inString)
        {
            // Skips the escaped character, so \" does not end the string. A backslash as the last
            // byte just ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
    }
    return false;
}

juce::var WireJson::parse (const char* utf8, size_t size)
{
    // JUCE counts bytes in int; the cap keeps a huge size from turning negative.
    const auto bytes = (int) std::min<size_t> (size, (size_t) std::numeric_limits<int>::max());

    // JUCE's strings take UTF-8 as it comes, and its parser would step past the end of a broken sequence.
    if (isNestedTooDeep (utf8, size) || ! juce::CharPointer_UTF8::isValidString (utf8, bytes))
        return {};

    return juce::JSON::parse (juce::String::fromUTF8 (utf8, bytes));
}

juce::var WireJson::parse (const std::string& utf8)
{
    return parse (utf8.data(), utf8.size());
}

std::string WireJson::toString (const juce::var& value)
{
    juce::MemoryOutputStream out;
    write (out, value);
    return std::string (static_cast<const char*> (out.getData()), out.getDataSize());
}

// On false, id is left untouched.
bool WireJson::readParameterId (const juce::var& given, juce::uint32& id)
{
    constexpr double largest = 4294967295.0;
    if (given.isInt() || given.isInt64() || given.isDouble())
    {
        const auto number = (double) given;
        // The negated form also refuses NaN, for which every comparison is false. 1.5 fails the
        // floor test.
        if (! (number >= 0.0 && number <= largest && number == std::floor (number)))
            return false;
        id = (juce::uint32) number;
        return true;
    }
    if (given.isString())
    {
        const auto text = given.toString();
        // Ten digits are enough for the largest id and cannot overflow int64. "9999999999" passes
        // here and fails the range check below; signs and spaces are refused, leading zeros are
        // not.
        if (text.isEmpty() || text.length() > 10 || ! text.containsOnly ("0123456789"))
            return false;
        const auto number = text.getLargeIntValue();
        if (number > (juce::int64) largest)
            return false;
        id = (juce::uint32) number;
        return true;
    }
    return false;
}
