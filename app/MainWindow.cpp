#include "MainWindow.h"
#include "MainComponent.h"
#include "Artwork.h"
#include "Palette.h"
#include "platform/ProductInfo.h"

MainWindow::MainWindow (PluginHost& host, BridgeServer& server)
    : juce::DocumentWindow (ProductInfo::name, Palette::background, juce::DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);

    content = new MainComponent (host, server);
    setContentOwned (content, true);

    setResizable (true, false);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);

    // The window manager's task list and switcher show the program's mark rather than a blank one.
    if (auto* peer = getPeer())
        peer->setIcon (Artwork::squareIcon());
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
