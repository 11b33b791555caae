/*
 * Describes a fault in one line, adds the stack backtrace and writes both to the current logger.
 */
#include "CrashReport.h"
#include "platform/CrashSignals.h"

#if JUCE_WINDOWS
 #include <windows.h>
#endif

// Signal 11 on a POSIX system gives "CRASH! signal 11"; on Windows, missing exception details
// leave just "CRASH!".
juce::String CrashReport::describe (void* platformInfo)
{
    juce::String text ("CRASH!");

   #if JUCE_WINDOWS
    if (auto* pointers = static_cast<EXCEPTION_POINTERS*> (platformInfo); pointers != nullptr && pointers->ExceptionRecord != nullptr)
        text << " code 0x" << juce::String::toHexString ((juce::int64) pointers->ExceptionRecord->ExceptionCode)
             << " at 0x" << juce::String::toHexString ((juce::pointer_sized_int) pointers->ExceptionRecord->ExceptionAddress);
   #else
    // JUCE's POSIX hook passes the signal number in place of a pointer.
    text << " signal " << juce::String ((int) (juce::pointer_sized_int) platformInfo);
   #endif

    return text;
}

void CrashReport::handle (void* platformInfo)
{
    // Comes first, so the bound already covers the backtrace and the string building, which
    // allocate memory.
    CrashSignals::boundReportTime (5);
    juce::Logger::writeToLog (describe (platformInfo) + "\n" + juce::SystemStats::getStackBacktrace());
}
