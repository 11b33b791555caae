// The live player on its own, in-process: the test thread plays the audio device, calling the player's
// callback directly, and a small recording instance stands in for the plug-in (reached, as every
// plug-in is, through an in-process PluginInstance).
#include "audio/LivePlayer.h"
#include "host/InProcessInstance.h"
#include "SanitizerBuild.h"
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <new>
#include <vector>

// ---- Counting allocations ---------------------------------------------------------------------------
// While allocationWatch is set on a thread, every operator new on that thread is counted, and so is every
// malloc, calloc and realloc: JUCE's buffers (HeapBlock) take their memory from malloc directly, so
// counting operator new alone would miss them. Under a sanitizer the sanitizer owns malloc, so only
// operator new is counted there.
namespace
{
thread_local bool allocationWatch = false;
thread_local int allocationsSeen = 0;

void noteAllocation()
{
    if (allocationWatch)
        ++allocationsSeen;
}
}

#if VB_SANITIZED
constexpr bool mallocIsCounted = false;
static void* rawAlloc (std::size_t size) { return std::malloc (size); }
#else
constexpr bool mallocIsCounted = true;
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);

void* malloc (std::size_t size) { noteAllocation(); return __libc_malloc (size); }
void* calloc (std::size_t count, std::size_t size) { noteAllocation(); return __libc_calloc (count, size); }
void* realloc (void* p, std::size_t size) { noteAllocation(); return __libc_realloc (p, size); }
}
static void* rawAlloc (std::size_t size) { return __libc_malloc (size); }
#endif

static void* countedNew (std::size_t size)
{
    noteAllocation();
    return rawAlloc (size == 0 ? 1 : size);
}

static void* countedAlignedNew (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    const auto align = juce::jmax ((std::size_t) alignment, sizeof (void*));
    void* p = nullptr;
    return ::posix_memalign (&p, align, size == 0 ? align : size) == 0 ? p : nullptr;
}

void* operator new (std::size_t size) { if (auto* p = countedNew (size)) return p; throw std::bad_alloc(); }
void* operator new[] (std::size_t size) { if (auto* p = countedNew (size)) return p; throw std::bad_alloc(); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void* operator new (std::size_t size, std::align_val_t a) { if (auto* p = countedAlignedNew (size, a)) return p; throw std::bad_alloc(); }
void* operator new[] (std::size_t size, std::align_val_t a) { if (auto* p = countedAlignedNew (size, a)) return p; throw std::bad_alloc(); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAlignedNew (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAlignedNew (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }

namespace
{
// ---- The stand-in plug-in -----------------------------------------------------------------------------
// Records what the player hands it, in fixed storage (its processBlock allocates nothing), and writes a
// running sample count (1, 2, 3...) to every channel, so the device output shows where each processed
// sample ended up.
class RecordingInstance final : public juce::AudioPluginInstance
{
public:
    struct Event { int block; int position; juce::uint8 status; juce::uint8 note; };

    RecordingInstance() : AudioPluginInstance (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true)) {}

    void prepareToPlay (double newRate, int maxBlock) override
    {
        ++prepareCount;
        preparedRate = newRate;
        preparedBlock = maxBlock;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const int n = buffer.getNumSamples();
        largestBlock = juce::jmax (largestBlock, n);
        if (numBlocks < (int) blockLengths.size())
            blockLengths[(size_t) numBlocks] = n;

        for (const auto m : midi)
        {
            ++eventsEver;
            if (numEvents < (int) events.size())
                events[(size_t) numEvents++] = { numBlocks, m.samplePosition, m.data[0], m.numBytes > 1 ? m.data[1] : (juce::uint8) 0 };
        }

        for (int i = 0; i < n; ++i)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                buffer.setSample (c, i, (float) (samplesWritten + i + 1));
        samplesWritten += n;
        ++numBlocks;
    }

    void forget()
    {
        largestBlock = numBlocks = numEvents = 0;
        samplesWritten = 0;
    }

    std::vector<Event> recordedEvents() const { return { events.begin(), events.begin() + numEvents }; }

    int prepareCount = 0, preparedBlock = 0, largestBlock = 0, numBlocks = 0, numEvents = 0, eventsEver = 0;
    double preparedRate = 0;
    juce::int64 samplesWritten = 0;
    std::array<int, 512> blockLengths {};
    std::array<Event, 512> events {};

    const juce::String getName() const override { return "Recording instance"; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d.name = getName(); }
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// A device that is never opened: attach() only asks it for its rate and block size.
class FixedDevice final : public juce::AudioIODevice
{
public:
    FixedDevice() : AudioIODevice ("fixed", "test") {}
    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
    int getDefaultBufferSize() override { return 256; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 256; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
};

constexpr double rate = 48000.0;
constexpr int preparedBlock = 256;
constexpr int maxDeviceBlock = 4096;

double nowSeconds() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

// A player attached to a recording instance through the fixed device, and the device's side of the
// callback: two output channels of up to maxDeviceBlock samples, allocated once.
struct Rig
{
    Rig()
    {
        left.resize (maxDeviceBlock);
        right.resize (maxDeviceBlock);
        player.attach (instance, &device);
        player.audioDeviceAboutToStart (&device);
    }

    void play (int numSamples)
    {
        float* outputs[] = { left.data(), right.data() };
        juce::AudioIODeviceCallbackContext context;
        player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, numSamples, context);
    }

    void fillOutputs (float value)
    {
        std::fill (left.begin(), left.end(), value);
        std::fill (right.begin(), right.end(), value);
    }

    /** Device blocks of 256 at the device's pace, for about the given time. */
    void playInRealTime (int milliseconds)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            play (preparedBlock);
            juce::Thread::sleep ((int) (1000.0 * preparedBlock / rate));
        }
    }

    static juce::MidiMessage stamped (juce::MidiMessage m, double seconds) { m.setTimeStamp (seconds); return m; }

    std::unique_ptr<RecordingInstance> made = std::make_unique<RecordingInstance>();
    RecordingInstance& plugin = *made;
    InProcessInstance instance { std::move (made) };
    FixedDevice device;
    LivePlayer player;
    std::vector<float> left, right;
};
}

// ---- Chunking ------------------------------------------------------------------------------------------

TEST (LivePlayer, PreparesTheInstanceAtTheDevicesRateAndBlockSize)
{
    Rig rig;
    EXPECT_EQ (rig.plugin.prepareCount, 1);
    EXPECT_EQ (rig.plugin.preparedRate, rate);
    EXPECT_EQ (rig.plugin.preparedBlock, preparedBlock);
    EXPECT_EQ (rig.player.getBlockSize(), preparedBlock);
    EXPECT_EQ (rig.player.getNumChannels(), 2);
}

// Events reach the player through JUCE's collector, which places each one by its time stamp relative to the
// moment the block is taken: an event stamped (n - p) samples before "now" lands near position p of an
// n-sample block, a few samples earlier if the block is taken a little later. So the events here are dense
// runs, one per sample, across every chunk boundary: whatever that small shift, some event lands exactly
// on each boundary. Each event is identified by its note number.
namespace
{
constexpr int maxShift = 30;   // samples; a block taken later than this is played again

void checkChunking (int n, const std::vector<int>& chunks)
{
    // Intended positions: a run from just before to well after each chunk start, and one early and one
    // late event; at most 128, one note number each.
    std::vector<int> intended;
    intended.push_back (maxShift + 8);
    for (int start = preparedBlock; start < n; start += preparedBlock)
        for (int p = start - 2; p <= juce::jmin (start + maxShift + 4, n - 2); ++p)
            intended.push_back (p);
    intended.push_back (n - 1);
    intended.erase (std::unique (intended.begin(), intended.end()), intended.end());
    ASSERT_LE (intended.size(), 128u);

    std::vector<int> chunkStart (chunks.size(), 0);
    for (size_t b = 1; b < chunks.size(); ++b)
        chunkStart[b] = chunkStart[b - 1] + chunks[b - 1];

    // The shift is how long the test thread took from stamping the events to the collector taking them
    // at the start of the second block. The first event (in the first chunk, well clear of the start)
    // shows it; a try that was held up past maxShift is played again. Only that stretch counts: how long
    // the blocks themselves take (several times longer in a sanitized build) moves nothing.
    Rig rig;
    const auto shiftOf = [&] (const RecordingInstance::Event& first)
    {
        return intended[0] - (chunkStart[(size_t) first.block] + first.position);
    };
    bool timely = false;
    for (int attempt = 0; attempt < 200 && ! timely; ++attempt)
    {
        if (attempt > 0)
            juce::Thread::sleep (1);   // a fresh time slice for the next try

        rig.play (n);   // the collector's clock starts at this block
        rig.plugin.forget();

        const auto before = nowSeconds();
        for (size_t i = 0; i < intended.size(); ++i)
            rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, (int) i, (juce::uint8) 100),
                                                before - (n - intended[i]) / rate));
        rig.play (n);
        const auto heard = rig.plugin.recordedEvents();
        timely = ! heard.empty() && shiftOf (heard[0]) <= maxShift - 2;
    }
    ASSERT_TRUE (timely) << "the test thread was never quick enough from stamping the events to the next block";

    // Chunks: never longer than the prepared block, together the device block.
    EXPECT_EQ (rig.plugin.largestBlock, juce::jmin (n, preparedBlock));
    ASSERT_EQ (rig.plugin.numBlocks, (int) chunks.size());
    for (size_t b = 0; b < chunks.size(); ++b)
        EXPECT_EQ (rig.plugin.blockLengths[b], chunks[b]) << "chunk " << b;

    // Each chunk's output is where that chunk belongs in the device block.
    for (int i = 0; i < n; ++i)
    {
        ASSERT_EQ (rig.left[(size_t) i], (float) (i + 1)) << "sample " << i;
        ASSERT_EQ (rig.right[(size_t) i], (float) (i + 1)) << "sample " << i;
    }

    // Every event exactly once, in order, inside its chunk; its place in the device block (chunk start
    // plus offset) is its intended position moved by one common shift.
    const auto events = rig.plugin.recordedEvents();
    ASSERT_EQ (events.size(), intended.size());
    const int shift = shiftOf (events[0]);
    EXPECT_GE (shift, -1);
    EXPECT_LE (shift, maxShift);
    bool sawChunkStart = false;
    for (size_t i = 0; i < events.size(); ++i)
    {
        const auto& e = events[i];
        SCOPED_TRACE ("event " + std::to_string (i) + ", intended at " + std::to_string (intended[i]));
        ASSERT_EQ (e.note, (juce::uint8) i);
        ASSERT_EQ (e.status, 0x90);
        ASSERT_GE (e.block, 0);
        ASSERT_LT (e.block, (int) chunks.size());
        ASSERT_GE (e.position, 0);
        ASSERT_LT (e.position, chunks[(size_t) e.block]);
        ASSERT_NEAR (chunkStart[(size_t) e.block] + e.position, intended[i] - shift, 1);
        sawChunkStart |= e.block > 0 && e.position == 0;
    }
    EXPECT_TRUE (sawChunkStart || chunks.size() == 1) << "no event fell on a chunk boundary";
}
}

TEST (LivePlayer, ProcessesALongDeviceBlockInChunksOfThePreparedSizeEachWithItsOwnEventsAtShiftedOffsets)
{
    struct Case { int deviceBlock; std::vector<int> chunks; };
    const Case cases[] = {
        { 1024, { 256, 256, 256, 256 } },
        { 1000, { 256, 256, 256, 232 } },
        { 600, { 256, 256, 88 } },
        { 256, { 256 } },
        { 100, { 100 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("device block " + std::to_string (c.deviceBlock));
        checkChunking (c.deviceBlock, c.chunks);
    }
}

// ---- No allocation on the audio thread ----------------------------------------------------------------

TEST (LivePlayer, CallbackAllocatesNothingInSteadyStateWhileNotesComeAndGo)
{
    // The counter sees a deliberate allocation on the watched thread...
    static void* volatile sink = nullptr;
    allocationsSeen = 0;
    allocationWatch = true;
    sink = ::operator new (64);
    ::operator delete (sink);
    sink = std::malloc (64);
    std::free (sink);
    allocationWatch = false;
    EXPECT_EQ (allocationsSeen, mallocIsCounted ? 2 : 1);

    // ...and none from the player's callback, whatever the device block and with events in most blocks.
    Rig rig;
    const int blocks[] = { 256, 1024, 100, 1000, 256, 4096 };
    for (int round = 0; round < 3; ++round)   // warm-up: the collector's queue reaches its working size
        for (const int n : blocks)
        {
            rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), nowSeconds()));
            rig.play (n);
        }

    allocationsSeen = 0;
    const int eventsBefore = rig.plugin.eventsEver;
    for (int round = 0; round < 100; ++round)
    {
        // Every tenth round the instance is lent to an offline pass (detaching and reattaching happen off
        // the audio thread and are not watched).
        const bool detached = round % 10 == 9;
        if (detached)
            rig.player.detachInstance();
        for (const int n : blocks)
        {
            if (round % 3 != 2)
            {
                const auto t = nowSeconds();
                rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, 60 + round % 12, (juce::uint8) 90), t));
                rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOff (1, 60 + round % 12), t + 0.0005));
                rig.player.queueNote (Rig::stamped (juce::MidiMessage::controllerEvent (1, 64, round % 128), t + 0.001));
            }
            allocationWatch = true;
            rig.play (n);
            allocationWatch = false;
        }
        if (detached)
            rig.player.reattachInstance (rig.instance);
        rig.plugin.forget();   // keeps the fixed record from filling up
    }
    EXPECT_EQ (allocationsSeen, 0);
    EXPECT_GE (rig.plugin.eventsEver - eventsBefore, 3 * 6 * 60) << "the events went through the watched callbacks";
}

// ---- Suspended while an offline pass uses the instance ------------------------------------------------

namespace
{
void checkSuspension (int detachedMs)
{
    Rig rig;
    rig.play (preparedBlock);
    rig.player.detachInstance();
    rig.plugin.forget();

    rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), nowSeconds()));
    rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 80), nowSeconds()));

    rig.fillOutputs (0.25f);
    rig.play (1024);
    for (int i = 0; i < 1024; ++i)
    {
        ASSERT_EQ (rig.left[(size_t) i], 0.0f) << i;
        ASSERT_EQ (rig.right[(size_t) i], 0.0f) << i;
    }
    rig.playInRealTime (detachedMs);
    rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOff (1, 60), nowSeconds()));
    rig.play (preparedBlock);
    EXPECT_EQ (rig.plugin.numBlocks, 0) << "a detached instance is not called";

    rig.player.reattachInstance (rig.instance);
    EXPECT_EQ (rig.plugin.prepareCount, 2);
    EXPECT_EQ (rig.plugin.preparedRate, rate);
    EXPECT_EQ (rig.plugin.preparedBlock, preparedBlock);

    rig.play (preparedBlock);
    rig.play (preparedBlock);
    const auto events = rig.plugin.recordedEvents();
    ASSERT_EQ (events.size(), 3u) << "the notes queued while detached are delivered once";
    EXPECT_EQ (events[0].block, 0) << "in the first block after reattaching";
    EXPECT_EQ (events[2].block, 0);
    EXPECT_EQ (events[0].status, 0x90);
    EXPECT_EQ (events[0].note, 60);
    EXPECT_EQ (events[1].status, 0x90);
    EXPECT_EQ (events[1].note, 64);
    EXPECT_EQ (events[2].status, 0x80);
    EXPECT_EQ (events[2].note, 60);
    EXPECT_EQ (rig.left[0], (float) (preparedBlock + 1)) << "sound again";
}
}

TEST (LivePlayer, DetachedPlayerOutputsSilenceKeepsQueuedNotesAndDeliversThemOnceAfterReattaching)
{
    // How long the instance stays detached while notes are waiting: an immediate reattach, and the device
    // running on for a while, as it does during an offline pass.
    for (const int detachedMs : { 0, 300, 1500 })
    {
        SCOPED_TRACE ("detached for " + std::to_string (detachedMs) + " ms");
        checkSuspension (detachedMs);
    }
}

// ---- Every note arrives, however late the device -------------------------------------------------------

// A busy machine can hold up a non-realtime audio server for most of a second (gaps of over a second
// between blocks were seen under load), and a device can be restarted while notes wait. Every note queued
// meanwhile still reaches the instance, in order, in the next block: a lost note-off would leave its note
// sounding until the session goes. The note-off comes just after a block, the next note-on just before
// the late one.
TEST (LivePlayer, EveryNoteQueuedBeforeALateBlockOrADeviceRestartIsDeliveredInOrder)
{
    struct Case { int deviceBlock, stallMs; bool restart; };
    const Case cases[] = {
        { 256, 400, false },    // past 32 blocks of 256 frames (171 ms)
        { 1024, 900, false },   // past 32 blocks of 1024 frames (683 ms)
        { 1024, 1300, false },  // past a second without a block
        { 1024, 0, true },      // the device restarted under a waiting note
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("device block " + std::to_string (c.deviceBlock) + ", " + std::to_string (c.stallMs)
                      + " ms late" + (c.restart ? ", restarted" : ""));
        Rig rig;
        rig.play (c.deviceBlock);
        rig.plugin.forget();

        rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOff (1, 60), nowSeconds()));
        juce::Thread::sleep (c.stallMs);
        if (c.restart)
            rig.player.audioDeviceAboutToStart (&rig.device);
        rig.player.queueNote (Rig::stamped (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), nowSeconds()));
        rig.play (c.deviceBlock);

        const auto events = rig.plugin.recordedEvents();
        EXPECT_EQ (events.size(), 2u);
        if (events.size() != 2)
            continue;
        EXPECT_EQ (events[0].status, 0x80);
        EXPECT_EQ (events[0].note, 60);
        EXPECT_EQ (events[1].status, 0x90);
        EXPECT_EQ (events[1].note, 64);
        EXPECT_LE (events[0].block * preparedBlock + events[0].position, events[1].block * preparedBlock + events[1].position);
    }
}
