#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

class PluginHost;
class BridgeServer;

/*  The status window's content: the listener state, the number of editor connections, the catalogue
    with the scan's progress, a "Rescan plugins" button, the plug-in list (double-click test-loads a
    plug-in into the "local-test" session and opens its editor) and a running log.

    Owned by MainWindow; holds references to the PluginHost and the BridgeServer, which outlive it.
    Message thread only: refreshStatus and appendLog are reached from other threads only through the
    application's posted callbacks.

    Spread over files by concern: MainComponent.cpp (construction, layout, status), MainComponentList.cpp
    (the list's model), MainComponentLogView.cpp (the log view).
*/
class MainComponent : public juce::Component, public juce::ListBoxModel
{
public:
    /** The read-only log view. It keeps only its last lines: JUCE's text editor lays out all of its text
        again for every line added, so each line costs time in proportion to what the view holds (about
        2 microseconds per held line here), and a long scan or a chatty session would otherwise make the
        window ever more sluggish. */
    class LogView : public juce::TextEditor
    {
    public:
        static constexpr int defaultMaxLines = 3000;

        explicit LogView (int maxLines = defaultMaxLines);

        /** Adds the text at the end; it is expected to end with a line break. Once more than a tenth
            over maxLines, the oldest lines are cut in one go down to maxLines. */
        void appendText (const juce::String& text);

    private:
        const int maxLines;
        int lineCount = 0;
    };

    MainComponent (PluginHost& host, BridgeServer& server);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;

    /** Re-reads the catalogue, the scan state and the server state into the window. */
    void refreshStatus();

    /** Adds one line, behind the local time in square brackets, to the log view. */
    void appendLog (const juce::String& message);

    /** The session id the list's double-click loads into. */
    static constexpr const char* testSessionId = "local-test";

private:
    PluginHost& host;
    BridgeServer& server;
    juce::Array<juce::PluginDescription> plugins;
    juce::Image logo;

    juce::Label titleLabel, versionLabel, statusLabel, connectionsLabel, pluginsLabel;
    juce::TextButton rescanButton;
    juce::ListBox pluginList;
    LogView logView;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
