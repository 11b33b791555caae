/*
 * Shows a plug-in's editor in a native desktop window. The constructor gets the editor from
 * PluginCalls and wraps it in a holder that the window owns and takes its size from. Later size
 * changes run outward: the editor resizes, the holder refits around it, and the window follows its
 * content.
 */
#include "PluginWindow.h"
#include "PluginCalls.h"

// Owns the editor and is never smaller than the window's minimum; follows the editor's own size changes.
class PluginWindow::EditorHolder : public juce::Component, private juce::ComponentListener
{
public:
    explicit EditorHolder (juce::AudioProcessorEditor* e) : editor (e)
    {
        addAndMakeVisible (*editor);
        editor->addComponentListener (this);
        fitAroundEditor();
    }

    ~EditorHolder() override
    {
        // The editor is deleted only after this body has run, so the listener must go first or the
        // editor could still call into a holder being destroyed.
        editor->removeComponentListener (this);
    }

    void resized() override
    {
        editor->setCentrePosition (getLocalBounds().getCentre());
    }

private:
    void fitAroundEditor()
    {
        setSize (juce::jmax (editor->getWidth(), minimumWidth), juce::jmax (editor->getHeight(), minimumHeight));
        // setSize skips resized when the size stays the same: an editor growing from 100 by 50 to
        // 120 by 60 leaves the holder at 200 by 120 and must still be centred again.
        resized();
    }

    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (wasResized)
            fitAroundEditor();
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

PluginWindow::PluginWindow (juce::AudioPluginInstance& instance, std::function<void()> closed)
    : juce::DocumentWindow (instance.getName() + juce::String::fromUTF8 (" \xe2\x80\x94 Vellumark Bridge"),
                            juce::Colour (0xff18181b),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            true),
      onClosed (std::move (closed))
{
    setUsingNativeTitleBar (true);

    setContentOwned (new EditorHolder (PluginCalls::createEditor (instance)), true);
    setResizable (false, false);

    centreWithSize (juce::jmax (getWidth(), minimumWidth), juce::jmax (getHeight(), minimumHeight));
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
