// PluginHost as a whole (construction, destruction, log) and its catalogue half: formats, the
// catalogue file, and the background scan.
#include "PluginHost.h"
#include "PluginCalls.h"
#include "PluginHostScanThread.h"
#include "platform/LogDelivery.h"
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

// JUCE's XML parser steps past the end of its text when a hexadecimal character reference ("&#x") is not
// closed by ';' after one to eight hex digits, and can spin for minutes on a "<?" met inside an element.
// A catalogue JUCE wrote holds neither: its only "<?" is the XML declaration at the start, nothing starts
// with "<!", and its character references are complete. (The text is valid UTF-8: JUCE reads a file that
// is not as Windows-1252.)
bool safeForXmlParser (const juce::String& text)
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
}

juce::File PluginHost::catalogueFile()     { return dataFolderCreated().getChildFile ("plugins.xml"); }
juce::File PluginHost::deadMansPedalFile() { return dataFolderCreated().getChildFile ("scan-crashed.txt"); }

void PluginHost::readCatalogue (juce::KnownPluginList& list, const juce::File& file)
{
    const auto text = file.loadFileAsString();

    if (! safeForXmlParser (text))   // a damaged file: treated as no catalogue at all
        return;

    if (auto xml = juce::parseXML (text))
        list.recreateFromXml (inCatalogueOrder (*xml));
}

PluginHost::PluginHost()
{
    formatManager.addFormat (new juce::VST3PluginFormat());

    readCatalogue (knownList, catalogueFile());

    openAudioDevice();
}

PluginHost::~PluginHost()
{
    shuttingDown = true;

    // First make sure no offline pass waits for the message thread any more: the waits below are then
    // bounded by one block of plug-in processing, not by this thread.
    stopOfflinePasses();

    if (scanThread != nullptr)
        scanThread->stopThread (10000);

    const bool rendersEnded = renderStop.waitUntilIdle (20000);

    // A thread still inside a plug-in is left running: JUCE would kill it there when the pool goes.
    if (! releasePool->removeAllJobs (false, rendersEnded ? 20000 : 0))
    {
        juce::Logger::writeToLog ("A session release is still running at exit; left running");
        releasePool.release();
    }

    closeAllSessions();
    dropKeptSessions();
    parkedInstance.reset();
}

void PluginHost::stopOfflinePasses()
{
    renderStop.request();
}

void PluginHost::startScan (bool rescan)
{
    if (scanning)
        return;

    if (scanThread != nullptr)
        scanThread->stopThread (10000);

    if (rescan)
        knownList.clear();

    scanning = true;
    log (rescan ? juce::String::fromUTF8 ("Rescanning all plugins\xe2\x80\xa6")
                : juce::String::fromUTF8 ("Scanning for plugins\xe2\x80\xa6"));

    scanThread = std::make_unique<ScanThread> (*this, rescan);
    scanThread->startThread();

    if (onChanged)
        onChanged();
}

bool PluginHost::isScanning() const
{
    return scanning;
}

juce::String PluginHost::getCurrentScanFile() const
{
    const juce::ScopedLock guard (scanLock);
    return currentScanFile;
}

juce::Array<juce::PluginDescription> PluginHost::getKnownPlugins() const
{
    return knownList.getTypes();
}

void PluginHost::scanFinished()
{
    if (auto xml = knownList.createXml())
        xml->writeTo (catalogueFile());

    log (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ") + juce::String (knownList.getNumTypes()) + " plugins known");

    if (onChanged)
        onChanged();
}

void PluginHost::log (const juce::String& line)
{
    LogDelivery::deliver (onLog, line);
}

//==============================================================================
PluginHost::ScanThread::ScanThread (PluginHost& o, bool r)
    : juce::Thread ("plugin-scan"), owner (o), rescan (r), alive (o.aliveToken)
{
}

PluginHost::ScanThread::~ScanThread() = default;

void PluginHost::ScanThread::run()
{
    for (auto* format : owner.formatManager.getFormats())
    {
        if (threadShouldExit())
            break;

        juce::PluginDirectoryScanner scanner (owner.knownList, *format, format->getDefaultLocationsToSearch(),
                                              true, deadMansPedalFile(), true);

        while (! threadShouldExit())
        {
            {
                const juce::ScopedLock guard (owner.scanLock);
                owner.currentScanFile = scanner.getNextPluginFileThatWillBeScanned();
            }
            notifyChanged();

            if (! PluginCalls::scanNextFile (scanner, ! rescan))
                break;
        }
    }

    {
        const juce::ScopedLock guard (owner.scanLock);
        owner.currentScanFile.clear();
    }
    owner.scanning = false;

    juce::MessageManager::callAsync ([host = &owner, token = alive]
    {
        if (! token.expired())
            host->scanFinished();
    });
}

void PluginHost::ScanThread::notifyChanged()
{
    juce::MessageManager::callAsync ([host = &owner, token = alive]
    {
        if (! token.expired() && host->onChanged)
            host->onChanged();
    });
}
