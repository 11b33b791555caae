// MainComponent as the model of its plug-in list: one row per catalogue entry, double-click to test-load.
#include "MainComponent.h"
#include "Palette.h"
#include "app/PluginHost.h"

int MainComponent::getNumRows()
{
    // Counts the copy taken by refreshStatus, the same array that painting and double-clicks
    // index, so the three agree.
    return plugins.size();
}

void MainComponent::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    // Guards the array access below: with three plug-ins only rows 0 to 2 pass, and a negative row
    // is refused too.
    if (! juce::isPositiveAndBelow (row, plugins.size()))
        return;

    if (rowIsSelected)
        g.fillAll (Palette::accent.withAlpha (0.25f));

    const auto& plugin = plugins.getReference (row);
    // Splits the row into two columns. At width 400 the name runs from 8 to 196 and the maker from
    // 200 to 392, so long texts are shortened before they meet.
    const int half = width / 2;
    g.setFont (juce::Font (14.0f));

    g.setColour (Palette::primaryText);
    g.drawText (plugin.name, 8, 0, half - 12, height, juce::Justification::centredLeft, true);

    g.setColour (Palette::secondaryText);
    g.drawText (plugin.manufacturerName + juce::String::fromUTF8 (plugin.isInstrument ? "  \xc2\xb7  instrument"
                                                                                     : "  \xc2\xb7  effect"),
                half, 0, half - 8, height, juce::Justification::centredLeft, true);
}

void MainComponent::listBoxItemDoubleClicked (int row, const juce::MouseEvent&)
{
    if (! juce::isPositiveAndBelow (row, plugins.size()))
        return;

    // The completion comes later on the message thread; the window may be gone by then only at shut-down.
    juce::Component::SafePointer<MainComponent> self (this);
    // The row is turned into an identifier now, so a later refresh cannot change which plug-in is
    // loaded. Every test load uses the same session id, which the completion then passes to
    // showUI.
    host.loadSession (testSessionId, plugins.getReference (row).createIdentifierString(), {},
                      [self] (bool ok, const juce::String& nameOrError, bool, bool)
                      {
                          // The pointer turns null when the component is deleted, so this check
                          // must come before any use of it.
                          if (self == nullptr)
                              return;
                          if (ok)
                              self->host.showUI (testSessionId);
                          else
                              self->appendLog ("Test load failed: " + nameOrError);
                      });
}
