#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>

/*  The desktop window that shows one session's plug-in editor.

    Created by InProcessInstance::showEditor and owned by that instance, destroyed when the session is
    unloaded or the program ends; the plug-in instance it shows outlives it. Its content is the plug-in's own editor or, when
    the plug-in has none, JUCE's generic editor, held by a small EditorHolder that keeps the window at
    least 200 by 120 (a tiny editor sits centred in it) and follows the editor when it resizes itself.
    The close button only hides the window and then calls onClosed. Message thread only.
*/
class PluginWindow : public juce::DocumentWindow
{
public:
    PluginWindow (juce::AudioPluginInstance& instance, std::function<void()> onClosed);
    ~PluginWindow() override;

    void closeButtonPressed() override;

    static constexpr int minimumWidth = 200, minimumHeight = 120;

private:
    class EditorHolder;
    std::function<void()> onClosed;

    JUCE_DECLARE_NON_COPYABLE (PluginWindow)
};
