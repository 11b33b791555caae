#pragma once
#include <juce_core/juce_core.h>

/*  The crash report appended to bridge.log when the process faults.

    handle() is given to JUCE's crash hook; it runs on the faulting thread (on Linux inside a signal
    handler, on an alternate stack, with a time bound so a crash inside the allocator cannot hang the
    process), writes the report with Logger::writeToLog and never touches the user interface.
*/
class CrashReport
{
public:
    static void handle (void* platformInfo);

    /** The first line of the report: "CRASH!" and what the platform says about the fault. */
    static juce::String describe (void* platformInfo);
};
