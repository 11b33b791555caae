#pragma once

/*  The scan worker: this program started in its scan mode (main() picks it before the application object
    exists, like the plug-in worker) to scan one plug-in file for the bridge's catalogue, so that a
    plug-in that crashes or hangs while it is scanned takes down only this process. OutOfProcessScanner
    starts it and reads its answer.

    It sets JUCE up and then waits for one "scan" request (WorkerMessage) on the control channel (the
    bridge starts the worker for a file while it still scans the file before), lets JUCE's VST3 format
    find the plug-ins in the file, answers with their descriptions as XML, and exits at once without
    unloading the plug-in's module: the answer is all the bridge wants, and a plug-in's clean-up only
    costs time (or crashes). A crash while scanning ends the process by the fault's signal; the bridge
    tells it from an answer by the missing reply. It opens no X connection of its own (it makes no
    window) and dies with the bridge.

    Threads: everything on the process's main thread, which is JUCE's message thread here.
*/
class PluginScanWorker
{
public:
    /** Whether the command line asks for the scan mode. */
    static bool isScanCommand (int argc, char** argv);
    /** Runs the scan mode; the process's exit code (it normally leaves through _exit). */
    static int run (int argc, char** argv);

    static constexpr const char* modeArgument = "--plugin-scan";
};
