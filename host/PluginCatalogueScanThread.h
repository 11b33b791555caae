#pragma once
#include "PluginCatalogue.h"

/*  The catalogue scan, on its own thread named "plugin-scan".

    Owned by PluginCatalogue through scanThread; the catalogue always stops it before deleting it. run()
    walks the default folders of every format with JUCE's PluginDirectoryScanner, announcing each file
    before it is scanned (currentScanFile under scanLock, then a posted onChanged), survives plug-ins
    that kill the process (or their scan worker, see OutOfProcessScanner) through the dead-man's-pedal
    file, and at the end clears scanning and posts scanFinished to the message thread. A stop request
    takes effect between files, and within a file whose scan worker is still at work. Posted calls hold
    a weak copy of the catalogue's aliveToken and do nothing once it has expired.
*/
class PluginCatalogue::ScanThread : public juce::Thread
{
public:
    ScanThread (PluginCatalogue& owner, bool rescan);
    ~ScanThread() override;

    void run() override;

private:
    void notifyChanged();

    PluginCatalogue& owner;
    const bool rescan;
    std::weak_ptr<int> alive;
};
