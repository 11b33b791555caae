#pragma once
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

class PluginHost;
class BridgeServer;
class MainWindow;
class TrayIcon;
class InstanceHandover;
class QuitSignalRouter;

/*  The program's JUCE application object: creates the long-lived objects in a fixed order, wires their
    callbacks, starts the listener, and tears everything down in a fixed order at quit.

    Everything here runs on the message thread: initialise, shutdown, anotherInstanceStarted,
    systemRequestedQuit and every callback of the wiring. Producers on other threads reach it only through
    posted calls (PluginHost::log, BridgeServer::log, the hand-over listener, the quit-signal watcher).
    A second launch never gets as far as initialise: JUCE's instance lock stops it, and its shutdown
    hands over to the running instance instead, whose anotherInstanceStarted shows the status window.
    The command line is read for one flag, startHiddenFlag: the desktop's autostart entry passes it, and
    the status window is then made hidden (the tray icon or a second launch shows it). Without a display
    the status window and the tray icon are never made (mainWindow and trayIcon stay
    empty) and the program serves the socket alone.
*/
class BridgeApplication : public juce::JUCEApplication
{
public:
    /** Start with the status window hidden, the tray icon only (used by the autostart entry). */
    static constexpr const char* startHiddenFlag = "--hidden";

    BridgeApplication();
    ~BridgeApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

private:
    void installPlatformHooks();
    void releaseAll();
    void showMainWindow();

    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<PluginHost> pluginHost;
    std::unique_ptr<BridgeServer> bridgeServer;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<TrayIcon> trayIcon;

    std::unique_ptr<InstanceHandover> handover;
    std::unique_ptr<QuitSignalRouter> quitSignals;
    bool initialised = false;
    bool hasDisplay = false;
};
