#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

class PluginHost;
class BridgeServer;
class MainComponent;

/*  The status window: the program's one main window, with a MainComponent as its content.

    Owned by BridgeApplication from start-up to shut-down; created centred, and visible unless the program
    was started hidden (at login, from the autostart entry). Its close button
    only hides it: the program, the listener and every session keep running, and the tray icon or a
    second launch shows it again. Message thread only.
*/
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (PluginHost& host, BridgeServer& server, bool startVisible);
    ~MainWindow() override;

    void closeButtonPressed() override;

    /** The window's content, owned by the window; set for the window's whole life. */
    MainComponent* content = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};
