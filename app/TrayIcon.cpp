#include "TrayIcon.h"
#include "Artwork.h"
#include "Palette.h"
#include "platform/ProductInfo.h"
#include "platform/TrayHostProbe.h"

TrayIcon::TrayIcon (std::function<void()> show)
    : onShow (std::move (show))
{
    icon = drawIcon (Artwork::squareIcon());

   #if JUCE_LINUX
    // The tray embeds the icon's window in its own. A window the window manager also looks after gets
    // taken back by it half-way through the embedding, and the icon never shows; so the window manager is
    // told to leave this one alone (an override-redirect window, which JUCE makes for "temporary" windows).
    addToDesktop (juce::ComponentPeer::windowIsTemporary);
   #endif

    dockedWith = TrayHostProbe::currentHost();
    setIconImage (icon, icon);
    setIconTooltip (ProductInfo::name);

    if (TrayHostProbe::canWatch() && dockedWith == 0)
        setVisible (false);   // nowhere to dock: keep the bare icon window off the desktop until a tray comes

    if (TrayHostProbe::canWatch())
        startTimer (redockCheckMs);
}

TrayIcon::~TrayIcon()
{
    stopTimer();
    onShow = nullptr;
}

juce::Image TrayIcon::drawIcon (const juce::Image& source)
{
    juce::Image image (juce::Image::ARGB, 32, 32, true);
    juce::Graphics g (image);

    if (source.isValid())
    {
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (source, { 0.0f, 0.0f, 32.0f, 32.0f }, juce::RectanglePlacement::centred);
    }
    else
    {
        g.setGradientFill (juce::ColourGradient (Palette::accent, 0.0f, 0.0f, Palette::accent2, 32.0f, 32.0f, false));
        g.fillRoundedRectangle (2.0f, 2.0f, 28.0f, 28.0f, 7.0f);
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (18.0f, juce::Font::bold));
        g.drawText (juce::String (ProductInfo::name).substring (0, 1), 2, 1, 28, 28, juce::Justification::centred, false);
    }
    return image;
}

void TrayIcon::mouseDown (const juce::MouseEvent& event)
{
    if (event.mods.isRightButtonDown())
    {
        juce::PopupMenu menu;
        menu.addItem (juce::String ("Show ") + ProductInfo::name, [show = onShow]
        {
            if (show)
                show();
        });
        menu.addSeparator();
        menu.addItem ("Quit", []
        {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        menu.showMenuAsync (juce::PopupMenu::Options());
        return;
    }

    if (onShow)
        onShow();
}

void TrayIcon::timerCallback()
{
    const auto host = TrayHostProbe::currentHost();
    if (host == dockedWith)
        return;

    dockedWith = host;
    if (host != 0)
        setIconImage (icon, icon);   // docks again, with the new tray
    else
        setVisible (false);          // no tray: keep the orphaned icon window off the desktop
}
