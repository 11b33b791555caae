#pragma once
#include <juce_core/juce_core.h>

/*  The program's identity and where it keeps its files. Stateless; any thread. */
class ProductInfo
{
public:
    static constexpr const char* name = "Vellumark Bridge";
    static constexpr const char* version = "0.1.1";

    /** The per-user folder for bridge.log, plugins.xml and scan-crashed.txt (not created here). */
    static juce::File dataFolder();

    /** "windows", "linux" or "mac": the system this build runs on. */
    static const char* osName();
};
