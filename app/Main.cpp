#include "BridgeApplication.h"
#include "host/PluginScanWorker.h"
#include "host/PluginWorker.h"
#include "platform/XErrorGuard.h"

// The worker modes (a plug-in worker, a scan worker) are chosen here, before JUCE's application object
// exists: a worker must never reach the single-instance hand-over (it would count as a second launch)
// nor open the status window.
// Workers are this same executable rather than a second one, so the bridge and its workers can never be
// of different builds and there is one file to install.
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new BridgeApplication(); }

int main (int argc, char* argv[])
{
    XErrorGuard::install();   // before any display is opened, by us or by a plug-in

    if (PluginWorker::isWorkerCommand (argc, argv))
        return PluginWorker::run (argc, argv);
    if (PluginScanWorker::isScanCommand (argc, argv))
        return PluginScanWorker::run (argc, argv);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
