#include "TrayIcon.h"
#include "Artwork.h"
#include "Palette.h"
#include "platform/ProductInfo.h"
#include "platform/StatusNotifierItem.h"
#include "platform/TrayHostProbe.h"

TrayIcon::TrayIcon (std::function<void()> show)
    : onShow (std::move (show))
{
    icon = drawIcon (Artwork::squareIcon());

    if (! TrayHostProbe::canWatch())
    {
        setIconImage (icon, icon);   // the system keeps the icon itself
        setIconTooltip (ProductInfo::name);
        return;
    }

    // The bus's host scales the icon itself; it gets the artwork at twice the XEmbed icon's size.
    const auto artwork = Artwork::squareIcon();
    const auto busIcon = artwork.isValid() ? artwork.rescaled (64, 64, juce::Graphics::highResamplingQuality) : icon;
    notifierItem = std::make_unique<StatusNotifierItem> ("vellumark-bridge", ProductInfo::name, busIcon,
                                                         menuEntries(), onShow);
    notifierItem->onHostChanged = [this] { chooseIcon(); };

    chooseIcon();
    startTimer (redockCheckMs);
}

TrayIcon::~TrayIcon()
{
    stopTimer();
    notifierItem.reset();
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

std::vector<StatusNotifierItem::MenuItem> TrayIcon::menuEntries() const
{
    return {
        { juce::String ("Show ") + ProductInfo::name, [show = onShow]
          {
              if (show)
                  show();
          } },
        { {}, {} },
        { "Quit", []
          {
              if (auto* app = juce::JUCEApplicationBase::getInstance())
                  app->systemRequestedQuit();
          } },
    };
}

void TrayIcon::mouseDown (const juce::MouseEvent& event)
{
    if (event.mods.isRightButtonDown())
    {
        juce::PopupMenu menu;
        for (auto& entry : menuEntries())
        {
            if (entry.label.isEmpty())
                menu.addSeparator();
            else
                menu.addItem (entry.label, entry.action);
        }
        menu.showMenuAsync (juce::PopupMenu::Options());
        return;
    }

    if (onShow)
        onShow();
}

void TrayIcon::paint (juce::Graphics& g)
{
    if (isOpaque())
        g.fillAll (juce::Colour ((juce::uint32) TrayHostProbe::colourAbove ((unsigned long) (juce::pointer_sized_uint) getWindowHandle())));
    SystemTrayIconComponent::paint (g);
}

void TrayIcon::timerCallback()
{
    chooseIcon();
}

void TrayIcon::chooseIcon()
{
    if (notifierItem != nullptr && notifierItem->isHosted())
    {
        leaveTray();   // the bus's host shows the icon: no second one in an XEmbed tray
        return;
    }

    const auto host = TrayHostProbe::currentHost();
    if (host == dockedWith && docked == (host != 0))
        return;

    dockedWith = host;
    if (host != 0)
        dockInTray();
    else
        leaveTray();   // no tray: keep the orphaned icon window off the desktop
}

void TrayIcon::dockInTray()
{
    // The window's depth is fixed when it is made: JUCE gives a component that is not opaque a 32-bit
    // window, which only a tray that asked for alpha embeds.
    const bool alpha = TrayHostProbe::hostTakesAlpha();
    if (isOnDesktop() && isOpaque() == alpha)
        removeFromDesktop();
    setOpaque (! alpha);

    // The tray embeds the icon's window in its own. A window the window manager also looks after gets
    // taken back by it half-way through the embedding, and the icon never shows; so the window manager is
    // told to leave this one alone (an override-redirect window, which JUCE makes for "temporary" windows).
    if (! isOnDesktop())
        addToDesktop (juce::ComponentPeer::windowIsTemporary);

    setIconImage (icon, icon);   // docks with the current tray
    setIconTooltip (ProductInfo::name);
    docked = true;
}

void TrayIcon::leaveTray()
{
    if (! docked && ! isOnDesktop())
        return;

    // Destroying the window takes it out of the tray that embedded it.
    if (isOnDesktop())
        removeFromDesktop();
    setIconImage ({}, {});
    docked = false;
    dockedWith = 0;
}
