#pragma once
#include "PluginHost.h"

/*  The catalogue scan, on its own thread named "plugin-scan".

    Owned by PluginHost through scanThread; the host always stops it before deleting it. run() walks the
    default folders of every format with JUCE's PluginDirectoryScanner, announcing each file before it is
    scanned (currentScanFile under scanLock, then a posted onChanged), survives plug-ins that kill the
    process through the dead-man's-pedal file, and at the end clears scanning and posts scanFinished to
    the message thread. A stop request takes effect between files.
*/
class PluginHost::ScanThread : public juce::Thread
{
public:
    ScanThread (PluginHost& owner, bool rescan);
    ~ScanThread() override;

    void run() override;

private:
    void notifyChanged();

    PluginHost& owner;
    const bool rescan;
    std::weak_ptr<int> alive;
};
