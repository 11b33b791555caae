// MainComponent::LogView: the read-only log view that keeps only its last few thousand lines.
#include "MainComponent.h"
#include "Palette.h"

MainComponent::LogView::LogView (int limit)
    : maxLines (limit)
{
    setMultiLine (true, true);
    setReadOnly (true);
    setCaretVisible (false);
    setColour (juce::TextEditor::backgroundColourId, Palette::panel);
    setColour (juce::TextEditor::textColourId, Palette::secondaryText);
    setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
}

void MainComponent::LogView::appendText (const juce::String& text)
{
    // The editor stores CR LF as LF; count what it will hold.
    const auto stored = text.replace ("\r\n", "\n");

    moveCaretToEnd();
    insertTextAtCaret (stored);

    for (auto c : stored)
        if (c == '\n')
            ++lineCount;

    if (lineCount <= maxLines + maxLines / 10)
        return;

    // Cut the oldest lines in one go, at a line boundary.
    const auto all = getText();
    int cut = 0;
    for (int excess = lineCount - maxLines; excess > 0; --excess)
        cut = all.indexOfChar (cut, '\n') + 1;

    setHighlightedRegion ({ 0, cut });
    insertTextAtCaret ({});
    moveCaretToEnd();
    lineCount = maxLines;
}
