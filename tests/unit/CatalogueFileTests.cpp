// Reading the saved catalogue ("plugins.xml") in-process: a catalogue the program saved comes back in its
// order, and damaged or hostile files leave the catalogue empty without reading past the file's text
// (the sanitizer build of these tests catches any stray read).
#include "host/PluginCatalogue.h"
#include <gtest/gtest.h>

namespace
{
juce::PluginDescription describe (const juce::String& name, bool instrument)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = "VST3";
    d.manufacturerName = "Vellumark Fixtures";
    d.fileOrIdentifier = "/tmp/" + name + ".vst3";
    d.uniqueId = name.hashCode();
    d.deprecatedUid = name.hashCode();
    d.isInstrument = instrument;
    return d;
}

juce::StringArray names (const juce::KnownPluginList& list)
{
    juce::StringArray out;
    for (const auto& d : list.getTypes())
        out.add (d.name);
    return out;
}

class CatalogueFile : public ::testing::Test
{
protected:
    juce::TemporaryFile temp { ".xml" };
    juce::File file = temp.getFile();

    // The names of the plug-ins read from these bytes.
    juce::StringArray readBytes (const void* data, size_t size)
    {
        EXPECT_TRUE (file.replaceWithData (data, size));
        juce::KnownPluginList list;
        PluginCatalogue::readCatalogue (list, file);
        return names (list);
    }

    juce::StringArray readText (const std::string& text) { return readBytes (text.data(), text.size()); }
};
}

TEST_F (CatalogueFile, ASavedCatalogueComesBackInItsOrderWithItsBlacklist)
{
    juce::KnownPluginList saved;
    // Characters JUCE writes as character references in attributes.
    for (const auto* name : { "Zeta", "Alpha \xe2\x80\x94 \"quoted\" & <tagged>", "Mid\ttab" })
        saved.addType (describe (juce::String::fromUTF8 (name), false));
    saved.addToBlacklist ("/tmp/Crasher.vst3");
    ASSERT_TRUE (saved.createXml()->writeTo (file));

    juce::KnownPluginList list;
    PluginCatalogue::readCatalogue (list, file);
    EXPECT_EQ (names (list), names (saved));
    EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray ("/tmp/Crasher.vst3"));
}

TEST_F (CatalogueFile, DamagedFilesLeaveTheCatalogueEmpty)
{
    const std::string entry = R"(<PLUGIN name="A" format="VST3" category="" manufacturer="V" version="1" )"
                              R"(file="/tmp/A.vst3" uniqueId="1" isInstrument="0" fileTime="0" infoUpdateTime="0" )"
                              R"(numInputs="2" numOutputs="2" isShell="0" hasARAExtension="0" uid="1"/>)";
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KNOWNPLUGINS>" + entry + "</KNOWNPLUGINS>";
    ASSERT_EQ (readText (good), juce::StringArray ("A"));

    const std::string damaged[] = {
        "",
        "not xml at all",
        good.substr (0, good.size() / 2),                       // cut short
        "<KNOWNPLUGINS><PLUGIN name=\"&#x",                     // character references cut at the end
        "<KNOWNPLUGINS><PLUGIN name=\"&#x4",
        "<KNOWNPLUGINS><PLUGIN name=\"&#X41",
        "<KNOWNPLUGINS>&#x",                                    // ... and in text
        "<KNOWNPLUGINS><PLUGIN name=\"&#x123456789;\"/></KNOWNPLUGINS>",
        "<KNOWNPLUGINS><PLUGIN name=\"&#x;\"/></KNOWNPLUGINS>",
        "<KNOWNPLUGINS><PLUGIN name=\"&#",
        "<KNOWNPLUGINS><PLUGIN name=\"&#1",
        "<KNOWNPLUGINS><PLUGIN name=\"&amp",
        "<KNOWNPLUGINS><PLUGIN name=\"\xf0",                    // a multi-byte character cut at the end
        std::string ("<KNOWNPLUGINS><PLUGIN name=\"A\0B\"/></KNOWNPLUGINS>", 45),
        "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS>" + entry + "<?xml x?></KNOWNPLUGINS>",   // "<?" past the start
        "<?xml version=\"1.0\"?>\n<!DOCTYPE KNOWNPLUGINS [<!ENTITY e \"x\">]><KNOWNPLUGINS>" + entry + "</KNOWNPLUGINS>",
        "<KNOWNPLUGINS><!-- a comment -->" + entry + "</KNOWNPLUGINS>",
        "<?xml version=\"1.0\"",                                 // a declaration never closed
    };
    for (const auto& text : damaged)
        EXPECT_TRUE (readText (text).isEmpty()) << text;

    // UTF-16 with its byte order mark is read as JUCE reads text files.
    juce::MemoryOutputStream utf16;
    utf16.writeShort ((short) 0xfeff);
    for (auto c : juce::String (good))
        utf16.writeShort ((short) c);
    EXPECT_EQ (readBytes (utf16.getData(), utf16.getDataSize()), juce::StringArray ("A"));
}
