#include "PluginWindow.h"
#include "PluginCalls.h"

PluginWindow::PluginWindow (juce::AudioPluginInstance& instance, std::function<void()> closed)
    : juce::DocumentWindow (instance.getName() + juce::String::fromUTF8 (" \xe2\x80\x94 Vellumark Bridge"),
                            juce::Colour (0xff18181b),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            true),
      onClosed (std::move (closed))
{
    setUsingNativeTitleBar (true);

    auto* editor = PluginCalls::createEditor (instance);
    setContentOwned (editor, true);
    setResizable (false, false);

    centreWithSize (juce::jmax (getWidth(), 200), juce::jmax (getHeight(), 120));
    setVisible (true);
    toFront (true);
}

PluginWindow::~PluginWindow()
{
    onClosed = nullptr;
    clearContentComponent();
}

void PluginWindow::closeButtonPressed()
{
    setVisible (false);
    if (onClosed)
        onClosed();
}
