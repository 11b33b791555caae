/*
 * Computes the data path on each call; the system name is fixed at compile time.
 */
#include "ProductInfo.h"

juce::File ProductInfo::dataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile (name);
}

const char* ProductInfo::osName()
{
   #if JUCE_WINDOWS
    return "windows";
   #elif JUCE_MAC
    return "mac";
   #else
    return "linux";
   #endif
}
