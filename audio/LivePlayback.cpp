#include "LivePlayback.h"

LivePlayback::LivePlayback()
{
    auto error = deviceManager.initialiseWithDefaultDevices (0, 2);

    // JUCE 7 on Linux answers with an empty text when no device type has any device at all (no sound
    // card, no audio server) and leaves the device closed: that is a failure too.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "no audio output device is available";

    if (error.isNotEmpty())
        juce::Logger::writeToLog ("Audio device init failed (audition disabled): " + error);

    if (const auto file = LiveTimingFile::fromEnvironment(); file != juce::File())
    {
        blockTimes = std::make_unique<LiveBlockTimes>();
        timingFile = std::make_unique<LiveTimingFile> (file, *blockTimes);
        blockStart.timeBlocksWith (blockTimes.get());
    }

    // First of the device's callbacks, so each block starts in every player before any player waits.
    deviceManager.addAudioCallback (&blockStart);
    // The device manager calls the rest from the last registered back to this second one: the last of
    // every block, after every player.
    if (blockTimes != nullptr)
        deviceManager.addAudioCallback (blockTimes.get());
}

LivePlayback::~LivePlayback()
{
    deviceManager.removeAudioCallback (&blockStart);
    if (blockTimes != nullptr)
        deviceManager.removeAudioCallback (blockTimes.get());
    timingFile.reset();   // writes the last blocks

    // A player still here belongs to a session left open at exit because an offline pass was still inside
    // its plug-in: like that session it is never deleted, and stays on the device until the device closes.
    for (auto& entry : players)
        entry.second.release();
}

LivePlayer* LivePlayback::playerFor (const PluginInstance& instance) const
{
    const juce::ScopedLock guard (playersLock);
    const auto found = players.find (&instance);
    return found != players.end() ? found->second.get() : nullptr;
}

bool LivePlayback::flushParameters (const PluginInstance& instance)
{
    // The player cannot go meanwhile: the caller holds the session's lock, which its removal needs.
    auto* player = playerFor (instance);
    return player != nullptr && player->flushParameters();
}

bool LivePlayback::hasPlayer (const PluginInstance& instance) const
{
    return playerFor (instance) != nullptr;
}

std::unique_ptr<LivePlayer> LivePlayback::makePlayer (PluginInstance& instance)
{
    auto player = std::make_unique<LivePlayer>();
    player->attach (instance, deviceManager.getCurrentAudioDevice());
    return player;
}

void LivePlayback::add (std::unique_ptr<LivePlayer> player, PluginInstance& instance)
{
    if (player == nullptr)
        return;
    auto* callback = player.get();
    {
        const juce::ScopedLock guard (playersLock);
        players[&instance] = std::move (player);
    }
    deviceManager.addAudioCallback (callback);
    callback->onDevice = true;
}

void LivePlayback::stopOnDevice (const PluginInstance& instance)
{
    if (auto* player = playerFor (instance))
    {
        player->onDevice = false;
        deviceManager.removeAudioCallback (player);
    }
}

void LivePlayback::remove (const PluginInstance& instance)
{
    const juce::ScopedLock guard (playersLock);
    players.erase (&instance);
}

void LivePlayback::detach (const PluginInstance& instance)
{
    auto* player = playerFor (instance);
    if (player == nullptr)
        return;

    player->onDevice = false;
    deviceManager.removeAudioCallback (player);
    player->detachInstance();
    remove (instance);
}

juce::MidiMessage LivePlayback::noteMessage (bool isNoteOn, int pitch, int velocity)
{
    const auto note = juce::jlimit (0, 127, pitch);
    return isNoteOn ? juce::MidiMessage::noteOn (1, note, (juce::uint8) juce::jlimit (1, 127, velocity))
                    : juce::MidiMessage::noteOff (1, note, (juce::uint8) 0);
}

void LivePlayback::sendMidi (const PluginInstance& instance, juce::MidiMessage message)
{
    message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);

    const juce::ScopedLock guard (playersLock);
    if (const auto found = players.find (&instance); found != players.end())
        found->second->queueNote (message);
}
