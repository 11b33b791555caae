// Live audition: the audio device, the live players of settled sessions, and live notes.
#include "PluginHostLivePlayer.h"
#include "host/PluginHostSession.h"

void PluginHost::openAudioDevice()
{
    auto error = deviceManager.initialiseWithDefaultDevices (0, 2);

    // JUCE 7 on Linux answers with an empty text when no device type has any device at all (no sound
    // card, no audio server) and leaves the device closed: that is a failure too.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "no audio output device is available";

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("Audio device init failed (audition disabled): " + error);
}

void PluginHost::startLivePlayer (Session& session)
{
    auto player = std::make_unique<LivePlayer>();
    player->attach (*session.instance, deviceManager.getCurrentAudioDevice());

    auto* callback = player.get();
    {
        const juce::ScopedLock guard (session.playerLock);
        session.livePlayer = std::move (player);
    }
    deviceManager.addAudioCallback (callback);
}

void PluginHost::stopLivePlayerOnDevice (Session& session)
{
    deviceManager.removeAudioCallback (session.livePlayer.get());
}

void PluginHost::detachLivePlayer (Session& session)
{
    deviceManager.removeAudioCallback (session.livePlayer.get());
    session.livePlayer->detachInstance();

    const juce::ScopedLock guard (session.playerLock);
    session.livePlayer.reset();
}

void PluginHost::sendNote (const juce::String& sessionId, bool isNoteOn, int pitch, int velocity)
{
    auto session = getSession (sessionId);
    if (session == nullptr)
        return;

    const auto note = juce::jlimit (0, 127, pitch);
    auto message = isNoteOn ? juce::MidiMessage::noteOn (1, note, (juce::uint8) juce::jlimit (1, 127, velocity))
                            : juce::MidiMessage::noteOff (1, note, (juce::uint8) 0);
    message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);

    {
        const juce::ScopedLock guard (session->playerLock);
        if (session->livePlayer != nullptr)
            session->livePlayer->queueNote (message);
    }
    letGo (std::move (session));
}
