#include "OfflinePass.h"
#include "WavCodec.h"

const char* const OfflinePass::stoppedError = "Bridge is shutting down";

OfflinePass::OfflinePass (RenderTarget& t, LivePlayback& p, RenderStop& st)
    : target (t), instance (t.instance), playback (p), stop (st), sessionLock (t.lock)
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
    if (target.unloading)
        return "Session is unloading";

    const auto elapsed = (juce::uint32) juce::Time::getMillisecondCounter() - (juce::uint32) target.loadTimeMs;
    if (elapsed < (juce::uint32) settleMs)
        stop.sleep (settleMs - (int) elapsed);

    if (stop.isRequested())
        return stoppedError;

    // Unloaded while this pass waited: the session is on its way out.
    if (target.unloading)
        return "Session is unloading";

    return {};
}

void OfflinePass::suspendLivePlayer()
{
    if (auto* player = playback.playerFor (instance))
    {
        player->detachInstance();
        suspended = true;
    }
}

bool OfflinePass::prepare (double rate, double bpm)
{
    sampleRate = rate;

    // On the message thread, where a VST3's preparation belongs (JUCE's prepareToPlay locks it anyway),
    // unless the plug-in is prepared in a process of its own.
    prepared = onPreparingThread ([this, rate, bpm]
    {
        instance.prepare ({ rate, blockSize, true, bpm });
        latency = instance.getLatencySamples();
    });

    if (prepared && instance.failure().happened())
        return false;   // the destructor still releases it (at once: a failed instance does nothing)
    if (prepared)
    {
        midi.ensureSize (2048);
        runMidi.ensureSize (2048);
        pieceMidi.ensureSize (2048);
        runChannels.resize ((size_t) juce::jmax (RenderArea::numChannels, instance.bufferChannels()));
        pieceChannels.resize (runChannels.size());
    }
    return prepared;
}

bool OfflinePass::run (RenderArea& area, juce::int64 total, juce::int64 silenceFrom, const Feed& feed, juce::int64& position)
{
    const auto silentRunToStop = (juce::int64) (sampleRate * 0.25);
    juce::int64 silentRun = 0;
    jassert (area.getNumFrames() >= (total + blockSize - 1) / blockSize * blockSize);
    total = juce::jmin (total, area.getNumFrames() / blockSize * blockSize);

    // Blocks go to the instance a run at a time when it takes several at once (each call costs it a
    // round trip to its process); the plug-in still gets one call per block (or per piece of a block, with
    // automation), and everything below is decided block by block as before.
    // A run is bounded in memory too: a plug-in with hundreds of channels gets shorter ones.
    const auto numChannels = (int) runChannels.size();
    const auto runFrames = juce::jmin (instance.runFrames (blockSize), maxRunSamples / juce::jmax (1, numChannels));
    const auto blocksPerRun = juce::jlimit (1, maxRunBlocks, runFrames / blockSize);
    // The channels past the area's two live a run at a time where the instance processes them when it
    // offers that (its shared memory), here otherwise.
    float* const* extra = nullptr;
    if (numChannels > RenderArea::numChannels)
    {
        extra = instance.runBuffers (numChannels);
        if (extra == nullptr)
        {
            extraChannels.setSize (numChannels, blocksPerRun * blockSize);
            extra = extraChannels.getArrayOfWritePointers();
        }
    }
    instance.useRenderArea (area);
    bool inputPending[maxRunBlocks] = {};

    for (position = 0; position < total;)
    {
        if (stop.isRequested() || instance.failure().happened())
            return false;

        const auto blocks = (int) juce::jmin ((juce::int64) blocksPerRun, (total - position + blockSize - 1) / blockSize);
        const auto frames = blocks * blockSize;
        area.pointers (position, runChannels.data());
        for (int c = RenderArea::numChannels; c < numChannels; ++c)
        {
            runChannels[(size_t) c] = extra[c];
            juce::FloatVectorOperations::clear (extra[c], frames);
        }
        const juce::AudioBuffer<float> run (runChannels.data(), numChannels, frames);

        runMidi.clear();
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> part (runChannels.data(), numChannels, b * blockSize, blockSize);
            midi.clear();
            inputPending[b] = feed (position + b * blockSize, part, midi);
            runMidi.addEvents (midi, 0, blockSize, b * blockSize);
        }
        process (position, frames, runMidi);

        for (int b = 0; b < blocks; ++b)
        {
            position += blockSize;
            if (instance.failure().happened())
                return false;   // its last block is silence, not output

            if (position >= silenceFrom && ! inputPending[b])
            {
                if (run.getMagnitude (b * blockSize, blockSize) >= 0.0005f)
                    silentRun = 0;
                else if ((silentRun += blockSize) >= silentRunToStop)
                    return true;
            }
        }
    }
    return true;
}

juce::String OfflinePass::endedError() const
{
    const auto failure = instance.failure();
    return failure.happened() ? "Plugin " + failure.reason : juce::String (stoppedError);
}

juce::String OfflinePass::setAutomation (AutomationPlayer& player)
{
    juce::uint32 unknownId = 0;
    if (! player.start (instance, unknownId))
        return "Automation for unknown parameter id " + juce::String (unknownId);
    automation = player.isEmpty() ? nullptr : &player;
    return {};
}

void OfflinePass::process (juce::int64 position, int frames, juce::MidiBuffer& events)
{
    auto* const* channels = runChannels.data();
    const auto numChannels = (int) runChannels.size();
    if (automation == nullptr)
    {
        instance.processRun (channels, numChannels, frames, blockSize, events);   // one block: one process call
        return;
    }

    // A plug-in takes a parameter's value once per call, so each block is cut where the lanes change:
    // by the instance when it can carry the whole run at once, else here, a call per piece.
    runPosition = position;
    if (instance.processInPieces (channels, numChannels, frames, blockSize, events, *this))
        return;

    for (int offset = 0; offset < frames;)
    {
        const int length = next (offset);

        pieceMidi.clear();
        for (const auto event : events)
            if (event.samplePosition >= offset && event.samplePosition < offset + length)
                pieceMidi.addEvent (event.data, event.numBytes, event.samplePosition - offset);
        for (size_t c = 0; c < pieceChannels.size(); ++c)
            pieceChannels[c] = channels[c] + offset;

        instance.process (pieceChannels.data(), (int) pieceChannels.size(), length, pieceMidi);
        offset += length;
    }
}

int OfflinePass::next (int offset)
{
    // Pieces never cross a block's end: the plug-in gets its calls block by block.
    return automation->nextPiece (runPosition + offset, blockSize - offset % blockSize, instance);
}

void OfflinePass::restore()
{
    if (prepared)
    {
        instance.release();
        prepared = false;
    }

    if (suspended)
        resumeLivePlayer();
}

void OfflinePass::resumeLivePlayer()
{
    suspended = false;
    auto* player = playback.playerFor (instance);
    if (player == nullptr)
        return;

    // Preparing for live playback belongs where preparing does (see prepare); at shut-down the player is
    // deleted instead.
    onPreparingThread ([player, this] { player->reattachInstance (instance); });
}

bool OfflinePass::onPreparingThread (const std::function<void()>& call)
{
    if (! instance.takesCallsFromAnyThread())
        return stop.callOnMessageThread (call);
    if (stop.isRequested())
        return false;
    call();
    return true;
}

std::unique_ptr<RenderArea> OfflinePass::makeArea (PluginInstance& instance, juce::int64 frames)
{
    auto area = instance.makeRenderArea ((frames + blockSize - 1) / blockSize * blockSize);
    if (area == nullptr)
        throw std::bad_alloc();
    return area;
}

juce::String OfflinePass::encode (const RenderArea& area, juce::int64 start, juce::int64 frames, double sampleRate,
                                  juce::MemoryBlock& wav)
{
    float* channels[RenderArea::numChannels];
    area.pointers (0, channels);
    const juce::AudioBuffer<float> output (channels, RenderArea::numChannels, (int) area.getNumFrames());
    if (! WavCodec::encode (output, start, frames, sampleRate, wav))
        return "Could not create WAV writer";
    return {};
}
