#include "PluginCatalogue.h"
#include "PluginCatalogueScanThread.h"
#include "OutOfProcessScanner.h"
#include "PluginSessions.h"
#include "platform/ProductInfo.h"

namespace
{
juce::File dataFolderCreated()
{
    auto folder = ProductInfo::dataFolder();
    folder.createDirectory();
    return folder;
}

// KnownPluginList puts every entry it reads in front of the ones before it, so a saved catalogue would
// come back in reverse order on every start: hand it the plug-ins last to first (the blacklist stays as it
// is) so that the catalogue keeps the order it was saved in.
juce::XmlElement inCatalogueOrder (const juce::XmlElement& saved)
{
    juce::XmlElement reordered (saved.getTagName());
    for (auto* child : saved.getChildIterator())
    {
        if (child->hasTagName ("BLACKLISTED"))
            reordered.addChildElement (new juce::XmlElement (*child));
        else
            reordered.prependChildElement (new juce::XmlElement (*child));
    }
    return reordered;
}
}

// A catalogue JUCE wrote holds neither of the parser's traps: its only "<?" is the XML declaration at the
// start, nothing starts with "<!", and its character references are complete. (The text is valid UTF-8:
// JUCE reads a file that is not as Windows-1252.)
bool PluginCatalogue::safeForXmlParser (const juce::String& text)
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    if (p.compareUpTo (juce::CharPointer_ASCII ("<?"), 2) == 0)
    {
        const auto declarationEnd = p.indexOf (juce::CharPointer_ASCII ("?>"));
        if (declarationEnd < 0)
            return false;
        p += declarationEnd + 2;
    }

    for (; ! p.isEmpty(); ++p)
    {
        if (*p == '<' && (p[1] == '?' || p[1] == '!'))
            return false;

        if (*p != '&' || p[1] != '#' || (p[2] != 'x' && p[2] != 'X'))
            continue;

        auto digit = p + 3;
        int digits = 0;
        while (digits <= 8 && juce::CharacterFunctions::getHexDigitValue (*digit) >= 0)
        {
            ++digit;
            ++digits;
        }

        if (digits == 0 || digits > 8 || *digit != ';')
            return false;
    }
    return true;
}

juce::File PluginCatalogue::catalogueFile()     { return dataFolderCreated().getChildFile ("plugins.xml"); }
juce::File PluginCatalogue::deadMansPedalFile() { return dataFolderCreated().getChildFile ("scan-crashed.txt"); }

void PluginCatalogue::readCatalogue (juce::KnownPluginList& list, const juce::File& file)
{
    const auto text = file.loadFileAsString();

    if (! safeForXmlParser (text))   // a damaged file: treated as no catalogue at all
        return;

    if (auto xml = juce::parseXML (text))
        list.recreateFromXml (inCatalogueOrder (*xml));
}

PluginCatalogue::PluginCatalogue()
{
    formatManager.addFormat (new juce::VST3PluginFormat());

    readCatalogue (knownList, catalogueFile());

    if (! PluginSessions::pluginsInProcess())
    {
        auto scanner = std::make_unique<OutOfProcessScanner> ([this, token = std::weak_ptr<int> (aliveToken)] (const juce::String& line)
        {
            juce::MessageManager::callAsync ([this, token, line]
            {
                if (! token.expired())
                    log (line);
            });
        });
        scanWorkers = scanner.get();
        knownList.setCustomScanner (std::move (scanner));
    }
}

PluginCatalogue::~PluginCatalogue()
{
    stopScan();
}

void PluginCatalogue::stopScan()
{
    if (scanThread != nullptr)
        scanThread->stopThread (10000);
}

void PluginCatalogue::startScan (bool rescan)
{
    if (scanning)
        return;

    stopScan();

    if (rescan)
        knownList.clear();

    scanning = true;
    log (rescan ? juce::String::fromUTF8 ("Rescanning all plugins\xe2\x80\xa6")
                : juce::String::fromUTF8 ("Scanning for plugins\xe2\x80\xa6"));

    scanThread = std::make_unique<ScanThread> (*this, rescan);
    scanThread->startThread();

    changed();
}

bool PluginCatalogue::isScanning() const
{
    return scanning;
}

juce::String PluginCatalogue::getCurrentScanFile() const
{
    const juce::ScopedLock guard (scanLock);
    return currentScanFile;
}

juce::Array<juce::PluginDescription> PluginCatalogue::getKnownPlugins() const
{
    return knownList.getTypes();
}

void PluginCatalogue::scanFinished()
{
    if (auto xml = knownList.createXml())
        xml->writeTo (catalogueFile());

    log (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ") + juce::String (knownList.getNumTypes()) + " plugins known");

    changed();
}

void PluginCatalogue::keepCrashedFilesInPedal()
{
    if (scanWorkers == nullptr)
        return;
    const auto crashed = scanWorkers->takeCrashedFiles();
    if (crashed.isEmpty())
        return;

    // As JUCE's scanner keeps the file: one path a line, a crashed file last, UTF-16 with its mark.
    const auto pedal = deadMansPedalFile();
    juce::StringArray lines;
    pedal.readLines (lines);
    lines.removeEmptyStrings();
    for (const auto& file : crashed)
    {
        lines.removeString (file);
        lines.add (file);
    }
    pedal.replaceWithText (lines.joinIntoString ("\n"), true, true);
}

void PluginCatalogue::changed()
{
    if (onChanged)
        onChanged();
}

void PluginCatalogue::log (const juce::String& line)
{
    if (onLog)
        onLog (line);
}

