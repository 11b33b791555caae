#pragma once

/*  The POSIX side of the crash report.

    JUCE installs its crash hook with plain signal(), on the faulting thread's own stack, and with no
    bound on how long the report may take. A stack overflow then cannot report at all, and a crash inside
    the allocator could hang the report (and the process, with its port held) for good. These helpers
    re-install JUCE's hook to run on an alternate signal stack, give threads such a stack, and bound the
    report's time. On Windows JUCE's unhandled-exception filter needs none of this and they do nothing.

    Threads: runHandlersOnAlternateStack() once on the message thread after the hook is installed;
    dieBySignalOnFault() once at the start of a worker process, before its threads start;
    giveThisThreadAnAlternateStack() by each long-lived thread for itself; the rest inside the handler.
*/
class CrashSignals
{
public:
    static void runHandlersOnAlternateStack();
    static void giveThisThreadAnAlternateStack();

    /** From now on a fault ends the process by its own signal, with no report: for a plug-in worker,
        whose crash the bridge reports with the signal it sees. (A sanitizer's run-time would otherwise
        catch the fault, write a report of a plug-in's bug and exit with a status instead.) */
    static void dieBySignalOnFault();

    /** Ends the process by SIGALRM if the report has not finished within the given time. */
    static void boundReportTime (unsigned int seconds);
};
