#include "PluginCalls.h"

std::recursive_mutex& PluginCalls::moduleLock()
{
    static std::recursive_mutex lock;
    return lock;
}

bool PluginCalls::scanNextFile (juce::PluginDirectoryScanner& scanner, bool dontRescanIfAlreadyInList)
{
    std::lock_guard<std::recursive_mutex> guard (moduleLock());
    juce::String nameBeingScanned;
    return scanner.scanNextFile (dontRescanIfAlreadyInList, nameBeingScanned);
}
