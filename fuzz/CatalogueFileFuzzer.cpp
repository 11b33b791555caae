// Fuzz target: the catalogue file ("plugins.xml") that the program reads at start-up, damaged or
// hostile, through the catalogue's real reading code.
//
// Per input it checks that reading never crashes, and that whatever catalogue it yields survives the
// program's own save and the next start unchanged: written the way a finished scan writes it and read
// back, it holds the same entries (identifiers, names, vendors, files, instrument flags) in the same
// order, and the same blacklist.
#include "FuzzEnvironment.h"

#include "host/PluginCatalogue.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace
{
juce::StringArray describe (const juce::KnownPluginList& list)
{
    juce::StringArray lines;
    for (const auto& d : list.getTypes())
        lines.add (d.createIdentifierString() + "|" + d.name + "|" + d.manufacturerName + "|" + d.version + "|"
                   + d.fileOrIdentifier + "|" + (d.isInstrument ? "i" : "e"));
    for (const auto& file : list.getBlacklistedFiles())
        lines.add ("blacklisted|" + file);
    return lines;
}
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzz::setUpOnce();
    static const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("catalogue");
    static const bool made = folder.createDirectory().wasOk();
    FUZZ_CHECK (made, "cannot make " << folder.getFullPathName());
    const auto saved = folder.getChildFile ("plugins.xml");
    const auto resaved = folder.getChildFile ("plugins-again.xml");
    FUZZ_CHECK (saved.replaceWithData (data, size), "cannot write " << saved.getFullPathName());

    juce::KnownPluginList first;
    PluginCatalogue::readCatalogue (first, saved);

    // As a finished scan saves it, then as the next start reads it.
    if (auto xml = first.createXml())
        FUZZ_CHECK (xml->writeTo (resaved), "cannot write " << resaved.getFullPathName());
    juce::KnownPluginList second;
    PluginCatalogue::readCatalogue (second, resaved);

    const auto before = describe (first), after = describe (second);
    FUZZ_CHECK (before == after, "the catalogue changed on its way through a save and a start:\n"
                                     << before.joinIntoString ("\n") << "\n---\n" << after.joinIntoString ("\n"));
    return 0;
}
