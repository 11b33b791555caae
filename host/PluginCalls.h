#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <mutex>

/*  Every operation the program performs on a plug-in that is not its own, gathered in one place.

    Plug-ins are outside the system: the host reaches them only through JUCE's VST3 hosting, and only
    through these calls, so what is passed and what is relied on can be read here at a glance.

    Opening a plug-in module (scanning a file, creating an instance) goes through JUCE's module cache,
    which is not thread-safe; moduleLock() serialises those two. The scan thread takes it blocking for
    one file at a time; the message thread only ever tries it (see PluginHost) so that it never waits
    for a slow scan.
*/
class PluginCalls
{
public:
    static std::recursive_mutex& moduleLock();

    /** Scans the scanner's next file; false when no files are left. The file's plug-ins are added to
        the catalogue, or nothing is; a file that kills the process stays in the dead-man's pedal. */
    static bool scanNextFile (juce::PluginDirectoryScanner& scanner, bool dontRescanIfAlreadyInList);
};
