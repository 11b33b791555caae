#include "MainWindow.h"
#include "MainComponent.h"
#include "Artwork.h"
#include "Palette.h"
#include "platform/ProductInfo.h"

MainWindow::MainWindow (PluginHost& host, BridgeServer& server, bool startVisible)
    : juce::DocumentWindow (ProductInfo::name, Palette::background, juce::DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);

    content = new MainComponent (host, server);
    setContentOwned (content, true);

    setResizable (true, false);
    centreWithSize (getWidth(), getHeight());
    setVisible (startVisible);

    // The window manager's task list and switcher show the program's mark rather than a blank one.
    if (auto* peer = getPeer())
    {
        peer->setIcon (Artwork::squareIcon());

        // Switching to the native title bar made the desktop window afresh and brought it to the front,
        // which on Linux maps it whether the window is visible or not; a window made hidden is unmapped
        // again here.
        if (! startVisible)
            peer->setVisible (false);
    }
}

MainWindow::~MainWindow()
{
    content = nullptr;
    clearContentComponent();
}

void MainWindow::closeButtonPressed()
{
    setVisible (false);
}
