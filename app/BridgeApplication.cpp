/*
 * Builds the plug-in host and the server, adds the window and tray icon where a display exists,
 * and joins them through callbacks. Log lines go to the file and then the window; catalogue
 * changes go to the window and then out through the server; editor, session and parameter events
 * go straight from host to server. Hooks for a second launch and for quit signals post their work
 * to the message thread. Teardown runs from the user interface down to the host.
 */
#include "BridgeApplication.h"
#include "CrashReport.h"
#include "MainComponent.h"
#include "MainWindow.h"
#include "TrayIcon.h"
#include "app/PluginHost.h"
#include "platform/CrashSignals.h"
#include "platform/DisplayProbe.h"
#include "platform/InstanceHandover.h"
#include "platform/ProductInfo.h"
#include "host/OutOfProcessInstance.h"
#include "platform/QuitSignalRouter.h"
#include "platform/Utf8Locale.h"
#include "server/BridgeServer.h"

BridgeApplication::BridgeApplication() = default;

BridgeApplication::~BridgeApplication()
{
    // A repeat after shutdown does nothing: resetting an empty pointer has no effect, and the
    // logger is checked first.
    releaseAll();
}

const juce::String BridgeApplication::getApplicationName()    { return ProductInfo::name; }
const juce::String BridgeApplication::getApplicationVersion() { return ProductInfo::version; }
bool BridgeApplication::moreThanOneInstanceAllowed()          { return false; }

void BridgeApplication::initialise (const juce::String& commandLine)
{
    // Set before anything else, because shutdown uses it to tell a real start from a second launch
    // that was turned away.
    initialised = true;
    Utf8Locale::install();

    const auto dataFolder = ProductInfo::dataFolder();
    dataFolder.createDirectory();

    // The size applies on opening only: an existing log longer than 524288 bytes (512 KiB) is
    // trimmed to its newest part, and the file may grow past that during the run.
    logger = std::make_unique<juce::FileLogger> (dataFolder.getChildFile ("bridge.log"),
                                                 juce::String (ProductInfo::name) + " " + ProductInfo::version,
                                                 524288);
    juce::Logger::setCurrentLogger (logger.get());

    // Comes after the logger is current, since the crash handler writes through it.
    juce::SystemStats::setApplicationCrashHandler (CrashReport::handle);
    CrashSignals::runHandlersOnAlternateStack();
    installPlatformHooks();

    pluginHost = std::make_unique<PluginHost>();
    bridgeServer = std::make_unique<BridgeServer> (*pluginHost);

    hasDisplay = DisplayProbe::isDisplayAvailable();
    if (hasDisplay)
    {
        // The flag must be a whole token in the same case: "--hidden" matches, "--hidden-now" does
        // not.
        const bool startHidden = juce::StringArray::fromTokens (commandLine, true).contains (startHiddenFlag);
        mainWindow = std::make_unique<MainWindow> (*pluginHost, *bridgeServer, ! startHidden);
        if (startHidden)
            juce::Logger::writeToLog ("Started hidden: the status window opens from the tray icon");
        trayIcon = std::make_unique<TrayIcon> ([this] { showMainWindow(); });
    }

    // The window's content is looked up when a callback runs, not when it is wired.
    auto logSink = [this] (const juce::String& message)
    {
        juce::Logger::writeToLog (message);
        if (mainWindow != nullptr && mainWindow->content != nullptr)
            mainWindow->content->appendLog (message);
    };

    pluginHost->onLog = logSink;
    pluginHost->onChanged = [this]
    {
        if (mainWindow != nullptr && mainWindow->content != nullptr)
            mainWindow->content->refreshStatus();
        bridgeServer->broadcastPlugins();
    };
    bridgeServer->onLog = pluginHost->onLog;
    bridgeServer->onStatusChanged = [this]
    {
        if (mainWindow != nullptr && mainWindow->content != nullptr)
            mainWindow->content->refreshStatus();
    };
    pluginHost->onEditorClosed = [this] (const juce::String& sessionId)
    {
        bridgeServer->uiClosed (sessionId);
    };
    pluginHost->onSessionEnded = [this] (const juce::String& sessionId, const juce::String& reason)
    {
        bridgeServer->sessionEnded (sessionId, reason);
    };
    pluginHost->onParameterChanges = [this] (const ParameterChangeFeed::Batch& batch)
    {
        bridgeServer->parameterChanges (batch);
    };

    if (! hasDisplay)
        juce::Logger::writeToLog ("No display: running without the status window and tray icon");

    // Started after the callbacks are set, so whatever the server reports from here on reaches the
    // window and the log.
    bridgeServer->start();

    // An empty catalogue starts a scan by itself. Otherwise the window is read again, as its
    // constructor filled it before the server was started.
    if (pluginHost->getKnownPlugins().isEmpty())
        pluginHost->startScan (false);
    else if (mainWindow != nullptr && mainWindow->content != nullptr)
        mainWindow->content->refreshStatus();
}

void BridgeApplication::showMainWindow()
{
    if (mainWindow != nullptr)
    {
        mainWindow->setVisible (true);
        mainWindow->toFront (true);
    }
}

void BridgeApplication::installPlatformHooks()
{
    handover = std::make_unique<InstanceHandover> (ProductInfo::name);
    handover->listen ([]
    {
        juce::MessageManager::callAsync ([]
        {
            // Looked up when the message runs, not captured, since the application object may be
            // gone by then.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->anotherInstanceStarted ({});
        });
    });

    quitSignals = std::make_unique<QuitSignalRouter>();
    quitSignals->install ([]
    {
        // The message thread may be waiting for a plug-in's process: it comes back within a bound now.
        OutOfProcessInstance::stopWaiting();
        juce::MessageManager::callAsync ([]
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    });
}

void BridgeApplication::shutdown()
{
    if (! initialised)
    {
        // A second launch: JUCE's instance lock said another bridge runs; ask it to show itself.
        InstanceHandover::notifyRunningInstance (ProductInfo::name);
        return;
    }

    releaseAll();
}

void BridgeApplication::releaseAll()
{
    // Users go before what they use: the tray icon calls back into this object, the window refers
    // to both server and host, and the server refers to the host.
    trayIcon.reset();
    mainWindow.reset();
    handover.reset();
    bridgeServer.reset();
    pluginHost.reset();

    if (logger != nullptr)
    {
        // JUCE keeps only a plain pointer to the current logger, so it is detached before
        // deletion. Doing this after the host and server are gone lets their last messages still
        // reach the file.
        juce::Logger::setCurrentLogger (nullptr);
        logger.reset();
    }

    quitSignals.reset();
}

void BridgeApplication::anotherInstanceStarted (const juce::String&)
{
    showMainWindow();
}

void BridgeApplication::systemRequestedQuit()
{
    quit();
}
