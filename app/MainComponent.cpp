// MainComponent: construction, painting, layout and the status lines.
#include "MainComponent.h"
#include "Artwork.h"
#include "Palette.h"
#include "app/PluginHost.h"
#include "platform/ProductInfo.h"
#include "server/BridgeServer.h"

namespace
{
// For literals with bytes above 127: juce::String's plain constructor expects ASCII and would not
// decode them as UTF-8.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

const juce::String dotSeparator = utf8 ("  \xc2\xb7  ");  // two spaces, a middle dot, two spaces
}

MainComponent::MainComponent (PluginHost& h, BridgeServer& s)
    : host (h), server (s)
{
    // Loaded before the title is set, because the two share one place: with a valid image the
    // label stays empty and paint draws the wordmark there, otherwise the label shows the name.
    logo = Artwork::wordmark();

    titleLabel.setText (logo.isValid() ? juce::String() : juce::String (ProductInfo::name), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, Palette::primaryText);

    versionLabel.setText (juce::String ("Bridge v") + ProductInfo::version + dotSeparator + "VST3", juce::dontSendNotification);
    versionLabel.setColour (juce::Label::textColourId, Palette::secondaryText);

    for (auto* label : { &statusLabel, &connectionsLabel, &pluginsLabel })
        label->setColour (juce::Label::textColourId, Palette::primaryText);

    rescanButton.setButtonText ("Rescan plugins");
    rescanButton.onClick = [this] { host.startScan (true); };

    pluginList.setModel (this);
    pluginList.setColour (juce::ListBox::backgroundColourId, Palette::panel);
    pluginList.setRowHeight (26);

    // The element type is spelled out because the pointers have different types, from which the
    // compiler could not deduce a common one.
    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &versionLabel, &statusLabel,
                                                                 &connectionsLabel, &pluginsLabel, &rescanButton,
                                                                 &pluginList, &logView })
        addAndMakeVisible (child);

    // Setting the size runs resized, which lays out the children added above. MainWindow then
    // takes its own starting size from this component.
    setSize (680, 560);
    refreshStatus();
}

MainComponent::~MainComponent()
{
    // The list is a member and so outlives this body; detaching it here keeps it from calling a
    // model that is already partly destroyed.
    pluginList.setModel (nullptr);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);

    if (logo.isValid())
    {
        const float height = 30.0f;
        // Keeps the image's proportions: 1611 by 333 pixels at height 30 gives a width of about
        // 145, which fits the 220 set aside for the title label.
        const float width = height * (float) logo.getWidth() / (float) logo.getHeight();
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (logo, { 16.0f, 16.0f, width, height }, juce::RectanglePlacement::centred);
    }
}

void MainComponent::resized()
{
    // Rectangle's slicing never hands out more than is left and never goes below zero.
    auto area = getLocalBounds().reduced (16);

    auto header = area.removeFromTop (34);
    titleLabel.setBounds (header.removeFromLeft (220));
    header.removeFromLeft (30);
    versionLabel.setBounds (header);

    area.removeFromTop (6);
    statusLabel.setBounds (area.removeFromTop (22));
    connectionsLabel.setBounds (area.removeFromTop (22));

    auto buttonRow = area.removeFromTop (28);
    // The button takes its 130 from the right first, and the label gets what remains: 518 of 648
    // at the starting size.
    rescanButton.setBounds (buttonRow.removeFromRight (130).reduced (0, 1));
    pluginsLabel.setBounds (buttonRow);

    area.removeFromTop (8);
    logView.setBounds (area.removeFromBottom (140));
    area.removeFromBottom (8);
    // The list takes the rest, so it alone grows with the window's height. At 680 by 560 the
    // margins leave 528; the rows and gaps above use 120, the log and its gap 148, and 260 remain,
    // ten rows of 26.
    pluginList.setBounds (area);
}

void MainComponent::refreshStatus()
{
    // The list's row numbers index this member and not the host's catalogue, so a row keeps its
    // meaning until the next refresh, even while a scan runs.
    plugins = host.getKnownPlugins();

    if (server.listening)
    {
        statusLabel.setText (utf8 ("\xe2\x97\x8f ") + "Listening on " + BridgeServer::listenAddress + ":"
                                 + juce::String (BridgeServer::port),
                             juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, Palette::good);
    }
    else
    {
        statusLabel.setText (utf8 ("\xe2\x97\x8f NOT listening \xe2\x80\x94 port busy?"), juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, Palette::bad);
    }

    // Read once, so the text and the colour agree even if the count changes in between.
    const int connections = server.connectionCount.load();
    connectionsLabel.setText ("Editor connections: " + juce::String (connections), juce::dontSendNotification);
    connectionsLabel.setColour (juce::Label::textColourId, connections > 0 ? Palette::good : Palette::secondaryText);

    const bool scanning = host.isScanning();
    auto pluginsText = juce::String (plugins.size()) + " plugins found";
    if (scanning)
    {
        pluginsText << dotSeparator << "scanning";
        // Only the part after the last separator is shown: "/plugins/Echo.vst3" becomes
        // "Echo.vst3", and a name without a separator stays whole. With no current file yet, an
        // ellipsis stands in.
        const auto scanFile = host.getCurrentScanFile();
        if (scanFile.isNotEmpty())
            pluginsText << ": " << scanFile.fromLastOccurrenceOf (juce::File::getSeparatorString(), false, false);
        else
            pluginsText << utf8 ("\xe2\x80\xa6");
    }
    pluginsLabel.setText (pluginsText, juce::dontSendNotification);

    // Follows the state read above, so the button comes back only with a refresh made after the
    // scan has ended.
    rescanButton.setEnabled (! scanning);

    // Makes the list ask for the row count again; the repaint after it covers rows whose content
    // changed while the count stayed the same.
    pluginList.updateContent();
    pluginList.repaint();
}

void MainComponent::appendLog (const juce::String& message)
{
    // Time without date, with seconds, on the 24-hour clock, as in "[14:05:09] message". The
    // closing line break is what LogView counts its lines by.
    const auto time = juce::Time::getCurrentTime().toString (false, true, true, true);
    logView.appendText ("[" + time + "] " + message + "\n");
}
