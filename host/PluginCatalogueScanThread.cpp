/*
 * Feeds one catalogue scan straight into the owner's knownList, with a fresh scanner for each
 * format. Progress goes out through the owner's currentScanFile and scanning, and posted calls
 * bring the news to the message thread.
 */
#include "PluginCatalogueScanThread.h"
#include "PluginCalls.h"

PluginCatalogue::ScanThread::ScanThread (PluginCatalogue& o, bool r)
    : juce::Thread ("plugin-scan"), owner (o), rescan (r), alive (o.aliveToken)
{
}

PluginCatalogue::ScanThread::~ScanThread() = default;

void PluginCatalogue::ScanThread::run()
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
                // The lock ends before the scan, so a reader of the file name never waits for a
                // plug-in.
                const juce::ScopedLock guard (owner.scanLock);
                owner.currentScanFile = scanner.getNextPluginFileThatWillBeScanned();
            }
            notifyChanged();

            const bool more = PluginCalls::scanNextFile (scanner, ! rescan);
            owner.keepCrashedFilesInPedal();
            if (! more)
                break;
        }
    }

    {
        const juce::ScopedLock guard (owner.scanLock);
        owner.currentScanFile.clear();
    }
    // Comes after the name is cleared, so a thread that sees scanning false finds no leftover
    // name.
    owner.scanning = false;

    // Captures copies, not this: the thread object may be gone when the call runs.
    juce::MessageManager::callAsync ([catalogue = &owner, token = alive]
    {
        if (! token.expired())
            catalogue->scanFinished();
    });
}

void PluginCatalogue::ScanThread::notifyChanged()
{
    juce::MessageManager::callAsync ([catalogue = &owner, token = alive]
    {
        if (! token.expired())
            catalogue->changed();
    });
}
