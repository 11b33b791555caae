#include "OfflinePass.h"
#include "PluginHostLivePlayer.h"
#include "WavCodec.h"
#include "host/PluginCalls.h"
#include "host/PluginHostSession.h"
#include "platform/HugePages.h"

const char* const OfflinePass::stoppedError = "Bridge is shutting down";

OfflinePass::OfflinePass (PluginHost::Session& s, RenderStop& st)
    : session (s), stop (st), sessionLock (s.lock)
{
}

OfflinePass::~OfflinePass()
{
    if (prepared)
        restore();
    else if (suspended)
        resumeLivePlayer();
}

juce::String OfflinePass::settle (int settleMs)
{
    if (session.unloading)
        return "Session is unloading";

    const auto elapsed = (juce::uint32) juce::Time::getMillisecondCounter() - (juce::uint32) session.loadTimeMs;
    if (elapsed < (juce::uint32) settleMs)
        stop.sleep (settleMs - (int) elapsed);

    if (stop.isRequested())
        return stoppedError;

    // Unloaded while this pass waited: the session is on its way out.
    if (session.unloading)
        return "Session is unloading";

    return {};
}

void OfflinePass::suspendLivePlayer()
{
    if (session.livePlayer != nullptr)
    {
        session.livePlayer->detachInstance();
        suspended = true;
    }
}

bool OfflinePass::prepare (double sampleRate, double bpm)
{
    auto& instance = *session.instance;
    playHead.bpm = bpm;
    playHead.sampleRate = sampleRate;
    playHead.samplePosition = 0;

    // On the message thread, where a VST3's preparation belongs (JUCE's prepareToPlay locks it anyway).
    prepared = stop.callOnMessageThread ([this, &instance, sampleRate]
    {
        instance.setPlayHead (&playHead);
        instance.setNonRealtime (true);
        instance.prepareToPlay (sampleRate, blockSize);
        latency = PluginCalls::latencySamples (instance);
    });

    if (prepared)
    {
        block.setSize (PluginCalls::bufferChannels (instance), blockSize);
        midi.ensureSize (2048);
    }
    return prepared;
}

bool OfflinePass::run (juce::int64 total, juce::int64 silenceFrom, juce::int64 dropFrames,
                       juce::AudioBuffer<float>& output, const Feed& feed, juce::int64& position)
{
    auto& instance = *session.instance;
    const auto silentRunToStop = (juce::int64) (playHead.sampleRate * 0.25);
    juce::int64 silentRun = 0;

    for (position = 0; position < total;)
    {
        if (stop.isRequested())
            return false;

        midi.clear();
        block.clear();
        const bool inputPending = feed (position, block, midi);

        instance.processBlock (block, midi);
        playHead.samplePosition += blockSize;

        const auto end = std::min (position + blockSize, total);
        const auto from = std::max (position, dropFrames);
        for (int channel = 0; channel < 2 && from < end; ++channel)
            output.copyFrom (channel, (int) (from - dropFrames), block, channel, (int) (from - position), (int) (end - from));

        position += blockSize;

        if (position >= silenceFrom && ! inputPending)
        {
            if (block.getMagnitude (0, blockSize) >= 0.0005f)
                silentRun = 0;
            else if ((silentRun += blockSize) >= silentRunToStop)
                break;
        }
    }
    return true;
}

void OfflinePass::restore()
{
    if (prepared)
    {
        auto& instance = *session.instance;
        instance.releaseResources();
        instance.setPlayHead (&session.idlePlayHead);
        instance.setNonRealtime (false);
        prepared = false;
    }

    if (suspended)
        resumeLivePlayer();
}

void OfflinePass::resumeLivePlayer()
{
    suspended = false;
    if (session.livePlayer == nullptr)
        return;

    // Preparing for live playback belongs on the message thread; at shut-down the player is deleted instead.
    auto& player = *session.livePlayer;
    auto& instance = *session.instance;
    stop.callOnMessageThread ([&player, &instance] { player.reattachInstance (instance); });
}

juce::AudioBuffer<float> OfflinePass::makeOutput (juce::int64 frames)
{
    juce::AudioBuffer<float> output (2, (int) frames);
    if (frames > 0)
        HugePages::advise (output.getWritePointer (0), 2 * (size_t) frames * sizeof (float));
    output.clear();
    return output;
}

juce::String OfflinePass::encode (const juce::AudioBuffer<float>& output, juce::int64 frames, double sampleRate,
                                  juce::MemoryBlock& wav)
{
    if (! WavCodec::encode (output, 0, frames, sampleRate, wav))
        return "Could not create WAV writer";
    return {};
}
