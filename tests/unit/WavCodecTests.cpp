// WavCodec against JUCE's own WAV reader and writer: the same floats from the same files, the same bytes
// for the same audio, and the upload bounds on damaged files.
#include "SanitizerBuild.h"
#include "audio/WavCodec.h"
#include "JuceWavReference.h"
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#if JUCE_LINUX
 #include <sys/mman.h>
 #include <sys/resource.h>
#endif

namespace
{
using juce::uint8;
using juce::uint16;
using juce::uint32;

// ---- Building WAV files by hand, lies included -------------------------------------------------------
struct Bytes
{
    // The file under construction. Each builder method appends here and returns the object, so the
    // order of a call chain is the order of the bytes. Sizes are written as given, so a caller can
    // make them lie.
    std::vector<uint8> v;

    // Copies exactly four characters, so a shorter name must be filled out with a space, as in
    // "fmt ".
    Bytes& tag (const char* name)   { v.insert (v.end(), name, name + 4); return *this; }
    // Little-endian whatever the host, and higher bits are dropped: 0xfffe becomes fe ff, and a
    // value of 0x12345 would be written as 45 23.
    Bytes& u16 (uint32 x)           { for (int i = 0; i < 2; ++i) v.push_back ((uint8) (x >> (8 * i))); return *this; }
    Bytes& u32 (uint32 x)           { for (int i = 0; i < 4; ++i) v.push_back ((uint8) (x >> (8 * i))); return *this; }
    Bytes& u64 (juce::uint64 x)     { for (int i = 0; i < 8; ++i) v.push_back ((uint8) (x >> (8 * i))); return *this; }
    Bytes& fill (size_t n, uint8 b) { v.insert (v.end(), n, b); return *this; }
    Bytes& add (const Bytes& b)     { v.insert (v.end(), b.v.begin(), b.v.end()); return *this; }
    Bytes& text (const char* t)     { v.insert (v.end(), t, t + std::strlen (t)); return *this; }

    // Draws one number per byte from the caller's generator and so moves it on. With a fixed seed
    // the bytes repeat from run to run, but another draw added earlier changes all that follow.
    Bytes& random (size_t n, juce::Random& r)
    {
        for (size_t i = 0; i < n; ++i)
            v.push_back ((uint8) r.nextInt (256));
        return *this;
    }

    // The size field holds the body's true length without the pad byte, as RIFF wants: a 3-byte
    // body is written as size 3, three bytes and one zero, so the next chunk starts at an even
    // offset. With pad false the next chunk follows straight on, at an odd offset.
    Bytes& chunk (const char* name, const Bytes& body, bool pad = true)
    {
        tag (name).u32 ((uint32) body.v.size()).add (body);
        if (pad && (body.v.size() & 1) != 0)
            v.push_back (0);
        return *this;
    }
};

// The values index the GUID table in fmtBody, so the order here and the order of the rows there
// must stay the same.
enum SubFormat { pcm, ieeeFloat, ambisonic, unknownGuid };

// The fields of a fmt chunk, which need not agree with one another. The cases fill it by position,
// as in { 0xfffe, 2, 44100, 16, pcm, 3 }, so a field that is moved or inserted changes their
// meaning, often without a compile error.
struct Format
{
    uint32 tag = 1;        // 1 PCM, 3 float, 0xfffe extensible
    uint32 channels = 2;
    uint32 rate = 44100;
    uint32 bits = 16;
    SubFormat subFormat = pcm;
    uint32 mask = 0;
    // Signed and 64 bits wide so that -1 can mark "work it out" while a full 32-bit value such as
    // 0x80000000 can still be asked for.
    juce::int64 byteRate = -1; // -1: channels x bits / 8 x rate
    int chunkSize = -1;        // -1: 16, or 40 when extensible

    // Multiplies before dividing, so a frame that fills whole bytes comes out right even if its
    // samples do not: 2 channels of 12 bits give 24 / 8 = 3 bytes.
    uint32 frameBytes() const { return channels * bits / 8; }
};

// Lays out the 16 basic bytes first, adds the extension if there is room for all of it, then
// forces the body to the wanted size. A wrong size therefore gives a cut or zero-filled chunk, not
// a differently arranged one.
Bytes fmtBody (const Format& f)
{
    Bytes b;
    // Little-endian fields in file order: tag, channels, rate, bytes per second, bytes per frame,
    // bits. The product is taken in 64 bits and then cut to the 32 the field holds.
    b.u16 (f.tag).u16 (f.channels).u32 (f.rate)
     .u32 ((uint32) (f.byteRate >= 0 ? f.byteRate : (juce::int64) f.frameBytes() * f.rate))
     .u16 (f.frameBytes()).u16 (f.bits);

    // An explicit chunkSize wins over the tag, so an extensible tag can come with a chunk too
    // small for its extension.
    const int size = f.chunkSize >= 0 ? f.chunkSize : (f.tag == 0xfffe ? 40 : 16);

    if (size >= 40)
    {
        // 22 is the number of extension bytes after this field: 2 for the valid bits, 4 for the
        // mask and 16 for the GUID. With the 16 basic bytes and the field itself that makes 40.
        b.u16 (22).u16 (f.bits).u32 (f.mask);
        static const uint8 guids[4][16] = {
            { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 },
            { 3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 },
            { 1, 0, 0, 0, 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0, 0, 0 },
            { 2, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 } };
        b.v.insert (b.v.end(), guids[f.subFormat], guids[f.subFormat] + 16);
    }

    // Cuts as well as extends. A size of 14 loses the bits field, which is the last two bytes of
    // the basic part; a size of 39 holds the 16 basic bytes and 23 zeros, since the extension was
    // not added.
    b.v.resize ((size_t) size, 0);
    return b;
}

// RIFF/WAVE around the given chunks, with the true size unless told otherwise.
std::vector<uint8> riff (const Bytes& chunks, juce::int64 riffSize = -1)
{
    Bytes b;
    // The RIFF size counts what follows its own field, hence 4 more than the chunks for the WAVE
    // tag.
    b.tag ("RIFF").u32 ((uint32) (riffSize >= 0 ? riffSize : (juce::int64) chunks.v.size() + 4)).tag ("WAVE").add (chunks);
    return b.v;
}

// A consistent file with random sample bytes: fmt, then beforeData, then data. With a 16-byte fmt
// chunk and no beforeData the samples start at byte 44, which several of the damaged cases count
// on.
std::vector<uint8> plainWav (const Format& f, int frames, juce::Random& r, const Bytes& beforeData = {})
{
    Bytes chunks, data;
    // For float formats random bytes also make NaNs, infinities and denormals, so decoded samples
    // have to be compared by their bits and not by value.
    data.random ((size_t) frames * f.frameBytes(), r);
    chunks.chunk ("fmt ", fmtBody (f)).add (beforeData).chunk ("data", data);
    return riff (chunks);
}

// ---- Comparing with JUCE's reader --------------------------------------------------------------------
std::string sampleMismatch (const juce::AudioBuffer<float>& ours, const juce::AudioBuffer<float>& ref, int frames)
{
    // Compares bits because == would fail on equal NaNs and let 0.0 pass for -0.0. A whole channel
    // is compared first, and the frames are searched for the first difference only if that fails.
    // The reference must have at least the channels of ours, and both must hold the given number
    // of frames.
    for (int c = 0; c < ours.getNumChannels(); ++c)
        if (std::memcmp (ours.getReadPointer (c), ref.getReadPointer (c), sizeof (float) * (size_t) frames) != 0)
            for (int i = 0; i < frames; ++i)
                if (std::memcmp (ours.getReadPointer (c) + i, ref.getReadPointer (c) + i, sizeof (float)) != 0)
                    return "channel " + std::to_string (c) + " frame " + std::to_string (i) + ": "
                           + std::to_string (ours.getSample (c, i)) + " vs " + std::to_string (ref.getSample (c, i));
    // An empty string means no difference, so callers compare with "" and a failure prints the
    // channel, frame and both values.
    return {};
}

// Decodes with WavCodec and with JUCE's reader and checks they agree: the same verdict, rate, channels and
// float bits, except that WavCodec stops where the bytes end, where JUCE goes on with zeros (the partly
// present last frame aside). expectedFrames < 0: not checked.
void expectAsJuce (const std::vector<uint8>& file, double maxSeconds, int expectedFrames)
{
    // The ASSERTs in this function return from it alone, not from the test that called it. A
    // caller that must stop after a mismatch has to ask for the failure itself, as
    // RandomHeaderDamageFollowsJuce does.
    juce::AudioBuffer<float> ours;
    double rate = -1;
    const auto result = WavCodec::decode (file.data(), file.size(), maxSeconds, ours, rate);
    // A failed decode counts as 0 frames, so the lines below need not look at a buffer that was
    // never filled.
    const int oursFrames = result == WavCodec::DecodeResult::ok ? ours.getNumSamples() : 0;

    // Bytes JUCE's reader would hang, crash, allocate gigabytes or read its own stack on are never given
    // to it (WavCodec refuses the worst of them itself).
    if (! WavCodec::safeForJuceReader (file.data(), file.size()))
        return;

    // Asks for 4096 frames more than WavCodec gave, so that the last loop can look at what JUCE
    // reads beyond that point.
    const auto ref = JuceWavReference::read (file.data(), file.size(), (juce::int64) oursFrames + 4096);
    const auto bits = ref.bitsPerSample;
    const bool juceDecodes = ref.readsRealSamples();

    // Must come before the comparisons of rate, channels and samples, which mean something only
    // when both sides decoded the file.
    ASSERT_EQ (result == WavCodec::DecodeResult::ok, juceDecodes)
        << "JUCE opened " << ref.opened << ", channels " << ref.channels << ", bits " << bits;

    if (! juceDecodes)
        return;

    EXPECT_EQ (rate, ref.sampleRate);
    // Fatal, since sampleMismatch goes through our channels and reads the same ones of the
    // reference.
    ASSERT_EQ (ours.getNumChannels(), juce::jmax ((juce::int64) 1, ref.channels));

    // The length JUCE reports, held between 0 and the whole frames in maxSeconds. At 44100 Hz and
    // 0.0001 seconds the product 4.41 is cut to 4.
    const auto juceFrames = juce::jmax ((juce::int64) 0, juce::jmin (ref.lengthInSamples, (juce::int64) (ref.sampleRate * maxSeconds)));
    // Not an equality: a header may claim more frames than the file has bytes for, and there
    // WavCodec stops earlier.
    ASSERT_LE (oursFrames, juceFrames);

    if (expectedFrames >= 0)
        EXPECT_EQ (oursFrames, expectedFrames);

    EXPECT_EQ (sampleMismatch (ours, ref.audio, oursFrames), "");

    // Past the bytes JUCE decodes zero bytes: silence, or full-scale -1 for 8-bit samples.
    const float zeroBytes = bits == 8 && ! ref.floatingPoint ? -1.0f : 0.0f;

    // Starts one frame late because frame oursFrames may be partly present and so hold real bytes.
    // In a file cut 3 bytes into frame 600, frames 0 to 599 are compared above, 600 is left alone
    // and 601 onwards must be zero bytes. A real sample there would mean that WavCodec stopped too
    // early.
    for (int c = 0; c < ref.audio.getNumChannels(); ++c)
        for (int i = oursFrames + 1; i < juce::jmin ((juce::int64) ref.audio.getNumSamples(), juceFrames); ++i)
            ASSERT_EQ (ref.audio.getSample (c, i), zeroBytes) << "JUCE read real bytes past what WavCodec read, frame " << i;
}

// ---- Well-formed files: every layout JUCE reads ------------------------------------------------------
struct LayoutCase
{
    const char* name;
    Format format;
    int frames;
    // Left empty by most cases. An empty std::function throws when called, so the test checks it
    // first.
    std::function<Bytes()> beforeData; // extra chunks between fmt and data
};

Bytes factChunk (int frames)    { return Bytes().chunk ("fact", Bytes().u32 ((uint32) frames)); }
// The body is 4 + 4 + 4 + 4 + 1 = 17 bytes, so a pad byte follows. A reader that overlooks it
// would look for the data chunk one byte too early.
Bytes oddListChunk()            { return Bytes().chunk ("LIST", Bytes().tag ("INFO").tag ("INAM").u32 (5).tag ("name").fill (1, 0)); }

// The frame count is both what is written and what must be decoded. Some data sizes are odd: 333
// frames of 3 channels at 24 bits are 2997 bytes, and the pad byte after them must not count as
// audio. Some channel masks disagree with the channel count on purpose, such as 0x7, three
// speakers, on 2 channels.
const LayoutCase layoutCases[] = {
    { "8-bit mono",                  { 1, 1, 8000, 8 },                     1000, {} },
    { "8-bit stereo odd length",     { 1, 2, 22050, 8 },                    513, {} },
    { "16-bit mono one frame",       { 1, 1, 44100, 16 },                   1, {} },
    { "16-bit stereo",               { 1, 2, 44100, 16 },                   4097, {} },
    { "16-bit stereo one block",     { 1, 2, 48000, 16 },                   512, {} },
    { "16-bit 6 channels",           { 1, 6, 48000, 16 },                   777, {} },
    { "24-bit stereo",               { 1, 2, 96000, 24 },                   1999, {} },
    { "24-bit 3 channels odd data",  { 1, 3, 44100, 24 },                   333, {} },
    { "32-bit int stereo",           { 1, 2, 44100, 32 },                   2048, {} },
    { "32-bit float mono",           { 3, 1, 44100, 32 },                   1001, {} },
    { "32-bit float stereo + fact",  { 3, 2, 44100, 32 },                   4099, [] { return factChunk (4099); } },
    { "32-bit float 8 channels",     { 3, 8, 192000, 32 },                  300, {} },
    { "16-bit + odd LIST chunk",     { 1, 2, 44100, 16 },                   100, oddListChunk },
    { "empty data",                  { 1, 2, 44100, 16 },                   0, {} },
    { "ext 16-bit stereo",           { 0xfffe, 2, 44100, 16, pcm, 3 },      1000, {} },
    { "ext 24-bit 5.1",              { 0xfffe, 6, 48000, 24, pcm, 0x3f },   1000, {} },
    { "ext float stereo + fact",     { 0xfffe, 2, 44100, 32, ieeeFloat, 3 }, 1000, [] { return factChunk (1000); } },
    { "ext 32-bit int",              { 0xfffe, 2, 44100, 32, pcm, 3 },      1000, {} },
    { "ext 8-bit mono",              { 0xfffe, 1, 11025, 8, pcm, 4 },       1000, {} },
    { "ext ambisonic 4 channels",    { 0xfffe, 4, 48000, 16, ambisonic, 0 }, 500, {} },
    { "ext odd mask 0x7 on 2 ch",    { 0xfffe, 2, 44100, 16, pcm, 7 },      100, {} },
    { "ext all-ones mask on 3 ch",   { 0xfffe, 3, 44100, 16, pcm, 0xffffffff }, 100, {} },
    { "ext float mask 0 on 7 ch",    { 0xfffe, 7, 44100, 32, ieeeFloat, 0 }, 100, {} },
    { "64 channels",                 { 1, 64, 44100, 16 },                  50, {} },
    { "rate 1 Hz",                   { 1, 1, 1, 16 },                       10, {} },
    { "rate 384 kHz",                { 3, 2, 384000, 32 },                  10, {} },
};

// One generator with a fixed seed serves all the layouts in turn, so adding a case in the middle
// changes the sample bytes of those after it.
TEST (WavCodec, DecodesEveryLayoutAsJuceDoes)
{
    juce::Random r (7);

    for (const auto& c : layoutCases)
    {
        SCOPED_TRACE (c.name);
        expectAsJuce (plainWav (c.format, c.frames, r, c.beforeData ? c.beforeData() : Bytes()), 1800, c.frames);
    }
}

TEST (WavCodec, DecodesWhatJucesWriterWrites)
{
    juce::Random r (11);

    for (const int bits : { 8, 16, 24, 32 })
        for (const int channels : { 1, 2, 6, 9 })
        {
            SCOPED_TRACE (std::to_string (bits) + " bits, " + std::to_string (channels) + " channels");
            juce::AudioBuffer<float> audio (channels, 1500);
            // Samples run from -1.1 to just under 1.1, so some lie beyond full scale and the files
            // also hold what the writer makes of those.
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    audio.setSample (c, i, r.nextFloat() * 2.2f - 1.1f);

            const auto block = JuceWavReference::write (audio, 0, audio.getNumSamples(), 48000, channels, bits);
            const auto* data = static_cast<const uint8*> (block.getData());
            expectAsJuce (std::vector<uint8> (data, data + block.getSize()), 1800, 1500);
        }
}

TEST (WavCodec, CutsAtMaxSecondsAsJuceDoes)
{
    juce::Random r (3);
    // A 40-minute mono clip at a low rate is cut to its first 30 minutes.
    const auto longClip = plainWav ({ 1, 1, 1000, 16 }, 40 * 60 * 1000, r);
    expectAsJuce (longClip, 1800, 1800 * 1000);
    // The limit is truncated to whole frames: 44100 x 0.0001 = 4.41.
    expectAsJuce (plainWav ({ 3, 2, 44100, 32 }, 100, r), 0.0001, 4);
}

// Room behind a stereo clip for a render's output: the decoded frames are the same, the buffer is longer
// by the spare seconds at the file's rate (also for 16-bit floats, which JUCE's reader fills), but never
// by more than the clip itself, so an upload still bounds what it makes the bridge allocate. Other channel
// counts get no room.
TEST (WavCodec, DecodesIntoTheCallersMemoryOrStopsWhenRefused)
{
    juce::Random r (4);
    // The 16-bit float format is among these because it is left to JUCE's reader, so the caller's
    // memory is tried on that route as well as on WavCodec's own.
    for (const auto& format : { Format { 1, 2, 48000, 24 }, Format { 3, 2, 44100, 16 }, Format { 1, 1, 48000, 16 },
                                Format { 3, 6, 48000, 32 } })
    {
        SCOPED_TRACE (juce::String (format.channels) + " channels, " + juce::String (format.bits) + " bits");
        const auto file = plainWav (format, 1000, r);
        juce::AudioBuffer<float> plain;
        double rate = 0;
        // The buffer overload serves as the reference for the callback overload below, so this
        // test shows that the two agree, not that the samples match JUCE's.
        ASSERT_EQ (WavCodec::decode (file.data(), file.size(), 1800, plain, rate), WavCodec::DecodeResult::ok);

        // Room of the caller's with more frames than the file, which decoding leaves as it was.
        juce::AudioBuffer<float> room ((int) format.channels, 1200);
        // A new AudioBuffer is not zeroed, so without this the check for silence behind the clip
        // would read undefined samples.
        room.clear();
        // A marker 100 frames past the end of the clip, which would be lost if decoding cleared or
        // wrote the rest of the buffer.
        room.setSample (0, 1100, 0.5f);
        int asked = 0, frames = -1;
        // The callback is told the channels, length and rate and answers with the channel pointers
        // to write to. It uses EXPECT because an ASSERT returns without a value, which does not
        // compile in a lambda that returns a pointer.
        const auto result = WavCodec::decode (file.data(), file.size(), 1800, [&] (int channels, int length, double fileRate)
        {
            ++asked;
            EXPECT_EQ (channels, (int) format.channels);
            EXPECT_EQ (length, 1000);
            EXPECT_EQ (fileRate, (double) format.rate);
            return room.getArrayOfWritePointers();
        }, frames);
        ASSERT_EQ (result, WavCodec::DecodeResult::ok);
        // Asked exactly once: a caller may allocate in the callback, and a second request would do
        // that again.
        EXPECT_EQ (asked, 1);
        EXPECT_EQ (frames, 1000);
        EXPECT_EQ (sampleMismatch (room, plain, 1000), "");
        EXPECT_EQ (room.getSample (0, 1100), 0.5f);
        // Frames 1000 to 1099, which stops just before the marker at 1100.
        EXPECT_EQ (room.getMagnitude (1000, 100), 0.0f);

        // A null answer means the caller has no room. The return type is spelled out because
        // nullptr alone would give the lambda another type. frames still holds 1000 from the call
        // before, so the 0 checked below must have been written by this one.
        const auto refused = WavCodec::decode (file.data(), file.size(), 1800, [] (int, int, double) -> float* const* { return nullptr; }, frames);
        EXPECT_EQ (refused, WavCodec::DecodeResult::refused);
        EXPECT_EQ (frames, 0);
    }

    // An undecodable file never asks for room.
    const std::vector<uint8> junk (100, 7);
    int frames = -1;
    // The verdict has to be reached before the callback, so that a caller never sets memory aside
    // for a file that cannot be decoded.
    EXPECT_EQ (WavCodec::decode (junk.data(), junk.size(), 1800, [] (int, int, double) -> float* const*
    {
        ADD_FAILURE() << "asked for room";
        return nullptr;
    }, frames), WavCodec::DecodeResult::notDecodable);
}

// ---- Damaged and hostile files -----------------------------------------------------------------------
struct DamagedCase
{
    const char* name;
    // Takes the generator so that each case can be built afresh from a known seed when the test
    // reaches it.
    std::function<std::vector<uint8> (juce::Random&)> make;
    // 0 is not the same as -1: a file whose header is good but which has no whole frame decodes as
    // ok with an empty result.
    int expectedFrames;     // -1: not decodable; -2: whatever JUCE says
    bool askJuce = true;    // false: JUCE's reader would hang, crash or allocate gigabytes, so it is not asked
};

std::vector<uint8> stereo16 (juce::Random& r, int frames = 1000) { return plainWav ({ 1, 2, 44100, 16 }, frames, r); }

std::vector<uint8> withDataSize (std::vector<uint8> file, uint32 size)
{
    // plain files here are RIFF(12) fmt(8 + 16) data header at 36
    std::memcpy (file.data() + 40, &size, 4);
    return file;
}

std::vector<uint8> truncated (std::vector<uint8> file, size_t size)
{
    // The sizes in the header still claim the full length, as in an upload that broke off.
    file.resize (size);
    return file;
}

// Adds raw bytes at the end, inside the RIFF chunk.
std::vector<uint8> appended (std::vector<uint8> file, const Bytes& tail)
{
    file.insert (file.end(), tail.v.begin(), tail.v.end());
    // The RIFF size is renewed so that the tail counts as part of the file: 444 bytes with 12
    // appended give 456 - 8 = 448. The 8 are the RIFF tag and the size field itself.
    const auto riffSize = (uint32) file.size() - 8;
    std::memcpy (file.data() + 4, &riffSize, 4);
    return file;
}

// Takes the data as it is, so its length need not fit the format. Formats with absurd bits need
// this, since plainWav would work out its data length from them.
std::vector<uint8> withData (const Format& f, const Bytes& data, const Bytes& afterFmt = {})
{
    return riff (Bytes().chunk ("fmt ", fmtBody (f)).add (afterFmt).chunk ("data", data));
}

// Frame counts follow from the bytes that can be used. A data size of 4 x 10 + 2 gives 10 frames;
// 100 bytes with 64 float channels leave 56 after the header, less than one 256-byte frame, so 0.
// With bits of 0xffff the sample size comes from the rates: 4000 / 1000 = 4 bytes per frame, or 16
// bits for each of 2 channels, while 5000 gives 20 bits, which is not decodable. Of two data
// chunks the later one counts: 40 bytes, 10 frames.
const DamagedCase damagedCases[] = {
    { "no bytes",                    [] (juce::Random&) { return std::vector<uint8>(); }, -1 },
    { "RIFF alone",                  [] (juce::Random&) { return Bytes().tag ("RIFF").v; }, -1 },
    { "not RIFF",                    [] (juce::Random& r) { auto f = stereo16 (r); std::memcpy (f.data(), "FORM", 4); return f; }, -1 },
    { "cut inside fmt",              [] (juce::Random& r) { return truncated (stereo16 (r), 30); }, -1 },
    { "cut after data header",       [] (juce::Random& r) { return truncated (stereo16 (r), 44); }, 0 },
    { "cut mid-frame",               [] (juce::Random& r) { return truncated (stereo16 (r), 44 + 4 * 600 + 3); }, 600 },
    { "data claims 4 GB",            [] (juce::Random& r) { return withDataSize (stereo16 (r), 0xfffffff0u); }, 1000 },
    { "data claims less",            [] (juce::Random& r) { return withDataSize (stereo16 (r), 4 * 10 + 2); }, 10 },
    { "data size odd, no pad",       [] (juce::Random& r) { return withDataSize (stereo16 (r), 4 * 999 + 3); }, 999 },
    { "RIFF size ends before data",  [] (juce::Random& r) { auto f = stereo16 (r); f[4] = 20; f[5] = f[6] = f[7] = 0; return f; }, 0 },
    { "RIFF size 4 GB",              [] (juce::Random& r) { auto f = stereo16 (r); f[4] = f[5] = f[6] = f[7] = 0xff; return f; }, 1000 },
    { "100 bytes claiming 64 ch x 4 GB", [] (juce::Random& r) { return truncated (withDataSize (plainWav ({ 3, 64, 44100, 32 }, 1, r), 0xffffffffu), 100); }, 0 },
    { "channels 0x8000",             [] (juce::Random& r) { return withData ({ 1, 0x8000, 44100, 16 }, Bytes().random (4000, r)); }, -1 },
    { "65 channels",                 [] (juce::Random& r) { return plainWav ({ 1, 65, 44100, 16 }, 10, r); }, -1 },
    { "0 channels",                  [] (juce::Random& r) { return withData ({ 1, 0, 44100, 16 }, Bytes().random (4000, r)); }, -1 },
    { "rate 0",                      [] (juce::Random& r) { return plainWav ({ 1, 2, 0, 16 }, 10, r); }, -1 },
    { "negative rate",               [] (juce::Random& r) { return plainWav ({ 1, 2, 0x80000000u, 16 }, 10, r); }, -1 },
    { "12 bits (JUCE reads nothing)", [] (juce::Random& r) { return withData ({ 1, 2, 44100, 12 }, Bytes().random (300, r)); }, -1 },
    { "64-bit float",                [] (juce::Random& r) { return plainWav ({ 3, 2, 44100, 64 }, 10, r); }, -1 },
    { "format tag 2 (ADPCM)",        [] (juce::Random& r) { return plainWav ({ 2, 2, 44100, 16 }, 10, r); }, -1 },
    { "16-bit float tag",            [] (juce::Random& r) { return plainWav ({ 3, 2, 44100, 16 }, 300, r); }, 300 },
    { "24-bit extensible float",     [] (juce::Random& r) { return plainWav ({ 0xfffe, 1, 44100, 24, ieeeFloat }, 300, r); }, 300 },
    { "ext unknown sub-format",      [] (juce::Random& r) { return plainWav ({ 0xfffe, 2, 44100, 16, unknownGuid, 3 }, 10, r); }, -1 },
    { "ext fmt chunk of 39 bytes",   [] (juce::Random& r) { Format f { 0xfffe, 2, 44100, 16, pcm, 3 }; f.chunkSize = 39; return plainWav (f, 10, r); }, -1 },
    { "bits 0xffff, rate gives 16",  [] (juce::Random& r) { Format f { 1, 2, 1000, 0xffff }; f.byteRate = 4000; return withData (f, Bytes().random (400, r)); }, 100 },
    { "16 ch, 33-byte frames",       [] (juce::Random& r) { Format f { 1, 16, 1000, 0xffff }; f.byteRate = 33000; return withData (f, Bytes().random (33 * 400 + 5, r)); }, 400 },
    { "bits 0xffff, 20-bit result",  [] (juce::Random& r) { Format f { 1, 2, 1000, 0xffff }; f.byteRate = 5000; return withData (f, Bytes().random (400, r)); }, -1 },
    { "data before fmt",             [] (juce::Random& r) { return riff (Bytes().chunk ("data", Bytes().random (400, r)).chunk ("fmt ", fmtBody ({ 1, 2, 44100, 16 }))); }, 0 },
    { "two data chunks",             [] (juce::Random& r) { return withData ({ 1, 2, 44100, 16 }, Bytes().random (40, r), Bytes().chunk ("data", Bytes().random (400, r))); }, 10 },
    { "two fmt chunks, float stays", [] (juce::Random& r) { return withData ({ 3, 2, 8000, 32 }, Bytes().random (80, r), Bytes().chunk ("fmt ", fmtBody ({ 1, 2, 44100, 32 }))); }, 10 },
    { "empty unknown chunk first",   [] (juce::Random& r) { return withData ({ 1, 2, 44100, 16 }, Bytes().random (400, r), Bytes().chunk ("abcd", {})); }, 0 },
    { "odd unknown chunk, padded",   [] (juce::Random& r) { return withData ({ 1, 2, 44100, 16 }, Bytes().random (400, r), Bytes().chunk ("abcd", Bytes().fill (3, 1))); }, 100 },
    { "odd unknown chunk, no pad",   [] (juce::Random& r) { return withData ({ 1, 2, 44100, 16 }, Bytes().random (400, r), Bytes().chunk ("abcd", Bytes().fill (3, 1), false)); }, -2 },
    { "fmt chunk of 14 bytes",       [] (juce::Random& r) { Format f { 1, 2, 44100, 16 }; f.chunkSize = 14; return withData (f, Bytes().random (400, r)); }, -2 },
    { "LIST INFO past the end",      [] (juce::Random& r) { return appended (stereo16 (r, 100), Bytes().tag ("LIST").u32 (5000).tag ("INFO").tag ("INAM").u32 (4000)); }, 100 },
    { "bext claiming 4 KB more than present", [] (juce::Random& r) { return appended (stereo16 (r, 100), Bytes().tag ("bext").u32 (4096).fill (100, 0)); }, 100 },
    { "bext claiming 4 GB before data", [] (juce::Random& r) { return withData ({ 1, 2, 44100, 16 }, Bytes().random (400, r), Bytes().tag ("bext").u32 (0xfffffff0u)); }, 0, false },
    { "smpl claiming 4 GB at the end",  [] (juce::Random& r) { return appended (stereo16 (r, 100), Bytes().tag ("smpl").u32 (0xfffffff0u)); }, 100, false },
    { "same, 16-bit float tag",         [] (juce::Random& r) { return appended (plainWav ({ 3, 2, 44100, 16 }, 100, r), Bytes().tag ("smpl").u32 (0xfffffff0u)); }, -1, false },
    { "LIST adtl past the end",      [] (juce::Random& r) { return appended (stereo16 (r, 100), Bytes().tag ("LIST").u32 (64).tag ("adtl")); }, -1, false },
    { "rate -1, INT_MIN bytes/s",    [] (juce::Random& r) { Format f { 1, 2, 0xffffffffu, 0xffff }; f.byteRate = 0x80000000u; return withData (f, Bytes().random (400, r)); }, -1, false },
    { "RF64 with ds64",              [] (juce::Random& r) {
          // The 32-bit sizes are all ones and the real ones stand in ds64, whose 28 bytes are
          // three 64-bit numbers and a 32-bit one. The RIFF size adds up WAVE (4), ds64 (8 + 28),
          // fmt (8 + 16), the data header (8) and the samples (400). 400 bytes at 4 per frame are
          // 100 frames.
          Bytes b; b.tag ("RF64").u32 (0xffffffffu).tag ("WAVE").tag ("ds64").u32 (28).u64 (4 + 36 + 24 + 8 + 400).u64 (400).u64 (0).u32 (0)
                   .chunk ("fmt ", fmtBody ({ 1, 2, 44100, 16 })).tag ("data").u32 (0xffffffffu).random (400, r);
          return b.v; }, 100 },
    { "RF64, data size -4",          [] (juce::Random& r) {
          // As a signed number the 64-bit data size is negative. The file must count as ok and
          // empty, without the size wrapping round to a huge length.
          Bytes b; b.tag ("RF64").u32 (0xffffffffu).tag ("WAVE").tag ("ds64").u32 (28).u64 (1000).u64 ((juce::uint64) -4).u64 (0).u32 (0)
                   .chunk ("fmt ", fmtBody ({ 1, 2, 44100, 16 })).tag ("data").u32 (0xffffffffu).random (400, r);
          return b.v; }, 0 },
    { "RF64 without ds64",           [] (juce::Random& r) { auto f = stereo16 (r); std::memcpy (f.data(), "RF64", 4); return f; }, -1 },
};

TEST (WavCodec, DamagedFilesStayWithinTheUploadBounds)
{
    for (const auto& c : damagedCases)
    {
        SCOPED_TRACE (c.name);
        // Seeded anew for each case, so a case keeps its bytes when others are added or removed.
        juce::Random r (5);
        const auto file = c.make (r);

        // Both negative marks are passed on as -1, which leaves the frame count to the comparison
        // with JUCE.
        if (c.askJuce)
            expectAsJuce (file, 1800, c.expectedFrames >= 0 ? c.expectedFrames : -1);

        // Decodes again without JUCE, because expectAsJuce returns early on bytes unfit for JUCE's
        // reader and is not called at all for some cases. Here the table alone decides, except for
        // -2, where it holds no answer.
        if (c.expectedFrames != -2)
        {
            juce::AudioBuffer<float> audio;
            double rate = 0;
            const auto result = WavCodec::decode (file.data(), file.size(), 1800, audio, rate);
            EXPECT_EQ (result, c.expectedFrames >= 0 ? WavCodec::DecodeResult::ok : WavCodec::DecodeResult::notDecodable);
            if (result == WavCodec::DecodeResult::ok)
                EXPECT_EQ (audio.getNumSamples(), c.expectedFrames);
        }
    }
}

// JUCE's reader parses iXML and axml chunks with an XML parser that reads past the end of some damaged
// text and spins on some: the layouts left to JUCE's reader are read with those chunks skipped, to the
// same samples (the metadata is never used).
TEST (WavCodec, XmlMetadataIsNeverParsed)
{
    juce::Random r (9);
    const auto plain = plainWav ({ 3, 2, 44100, 16 }, 100, r); // 16-bit floats: read by JUCE's reader
    const auto withChunk = [&plain] (const char* id, const char* text)
    {
        // The chunk goes after the samples and its text has no closing zero, so a parser that runs
        // on past the text leaves the chunk.
        return appended (plain, Bytes().chunk (id, Bytes().text (text)));
    };

    // Well-formed metadata: the same samples as JUCE's reader gives for the whole file.
    const auto wellFormed = withChunk ("iXML", "<?xml version=\"1.0\"?><BWFXML><NOTE>a &amp; b &#x41;</NOTE></BWFXML>");
    juce::AudioBuffer<float> expected;
    double rate = 0;
    // This result is also what the damaged files are compared with below: all of them share the
    // samples of plain and differ only in the chunk at the end.
    ASSERT_EQ (WavCodec::decode (wellFormed.data(), wellFormed.size(), 1800, expected, rate), WavCodec::DecodeResult::ok);
    const auto ref = JuceWavReference::read (wellFormed.data(), wellFormed.size(), 100);
    ASSERT_EQ (expected.getNumSamples(), 100);
    EXPECT_EQ (sampleMismatch (expected, ref.audio, 100), "");

    // Text JUCE's parser reads past the end of (the sanitizer build would report it) or spins on.
    for (const auto& [id, text] : { std::pair<const char*, const char*> { "iXML", "<BWFXML>&#x" },
                                    { "axml", "<a b=\"<?x\">?></a>" },
                                    { "iXML", "<BWFXML>\xc7" } })
    {
        SCOPED_TRACE (id + std::string (" ") + text);
        const auto file = withChunk (id, text);
        // The file as a whole is unfit for JUCE's reader, yet it must decode: skipping the chunk
        // is what makes the difference, not refusing the file.
        EXPECT_FALSE (WavCodec::safeForJuceReader (file.data(), file.size()));
        juce::AudioBuffer<float> audio;
        ASSERT_EQ (WavCodec::decode (file.data(), file.size(), 1800, audio, rate), WavCodec::DecodeResult::ok);
        ASSERT_EQ (audio.getNumSamples(), 100);
        EXPECT_EQ (sampleMismatch (audio, expected, 100), "");
    }
}

// Random damage to the headers of valid files: random bytes, chunk names written over them, cut ends.
// WavCodec's verdict and floats must follow JUCE's. VB_WAV_FUZZ_ITERATIONS runs it longer.
TEST (WavCodec, RandomHeaderDamageFollowsJuce)
{
    // The variable can only lengthen the run, as values under 3000 still give 3000. A longer run
    // begins with the same files as a short one, since the count has no effect on the random
    // draws.
    const auto iterations = juce::jmax (3000, juce::SystemStats::getEnvironmentVariable ("VB_WAV_FUZZ_ITERATIONS", {}).getIntValue());
    const char* names[] = { "fmt ", "data", "fact", "JUNK", "WAVE", "RF64", "ds64" };
    // One generator makes the seeds and all the damage, so a failing iteration can be repeated
    // only by running from the start, or by rebuilding the file from the trace.
    juce::Random r (1234);
    const std::vector<uint8> seeds[] = {
        plainWav ({ 1, 2, 44100, 16 }, 300, r),
        plainWav ({ 3, 1, 48000, 32 }, 200, r),
        plainWav ({ 0xfffe, 3, 44100, 24, pcm, 7 }, 100, r, factChunk (100)),
        plainWav ({ 1, 1, 8000, 8 }, 500, r, oddListChunk()),
    };

    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        auto file = seeds[iteration % 4];
        // 120 bytes reach past the headers of all four seeds, the longest being 80 bytes (12 RIFF,
        // 48 fmt, 12 fact, 8 data header), so a little of the damage falls on samples.
        const int headerBytes = file.size() > 120 ? 120 : (int) file.size();

        // One to three bytes are overwritten; the same place may be hit twice.
        for (int n = 1 + r.nextInt (3); --n >= 0;)
            file[(size_t) r.nextInt (headerBytes)] = (uint8) r.nextInt (256);

        // In about a third of the files a chunk name lands at any offset, aligned or not. The last
        // possible start is 115, so its four bytes stay within the 120.
        if (r.nextInt (3) == 0)
            std::memcpy (file.data() + r.nextInt (headerBytes - 4), names[r.nextInt ((int) std::size (names))], 4);

        // About a quarter are cut to any length from 0 to one byte short of the whole. This comes
        // last because the steps above index the header at its full length.
        if (r.nextInt (4) == 0)
            file.resize ((size_t) r.nextInt ((int) file.size()));

        // The header is printed in hex as it stands after the damage, so that the failing bytes
        // can be read from the log.
        SCOPED_TRACE ("iteration " + std::to_string (iteration) + ", size " + std::to_string (file.size()) + ", header "
                      + juce::String::toHexString (file.data(), juce::jmin (headerBytes, (int) file.size()), 1).toStdString());
        expectAsJuce (file, 1800, -1);

        // Stops at the first failure, so the log ends with the trace of the file that caused it.
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

#if JUCE_LINUX && ! VB_SANITIZED
// A buffer that cannot be had is reported, not thrown: a 1 GiB upload of 64 channels of 8-bit samples
// needs 4 GiB of floats, here more than the address space allowed.
TEST (WavCodec, BufferThatCannotBeAllocatedIsOutOfMemory)
{
    constexpr size_t size = (size_t) 1 << 30; // untouched pages cost nothing
    auto* upload = static_cast<uint8*> (mmap (nullptr, size, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE ((void*) upload, MAP_FAILED);
    juce::Random r (1);
    // With no frames this is just the 44-byte header. The samples are the untouched zero pages
    // behind it: (2^30 - 44) / 64 is 16,777,215 frames, about 380 seconds, so the limit of 1800
    // seconds does not make the buffer smaller.
    const auto header = withDataSize (plainWav ({ 1, 64, 44100, 8 }, 0, r), 0xffffffffu);
    std::memcpy (upload, header.data(), header.size());

    rlimit original {};
    getrlimit (RLIMIT_AS, &original);
    // The first number in statm is the size of the address space in pages. It is read after the
    // mmap so that the upload is already counted and the limit leaves room for it.
    const auto pagesMapped = juce::File ("/proc/self/statm").loadFileAsString().getLargeIntValue();
    rlimit tight = original;
    // Allows 256 MiB beyond what is mapped now, counting 4096 bytes to a page: enough for small
    // allocations, far too little for the floats. Only the soft limit is lowered, so it can be
    // raised again afterwards.
    tight.rlim_cur = (rlim_t) pagesMapped * 4096 + ((rlim_t) 256 << 20);
    ASSERT_EQ (setrlimit (RLIMIT_AS, &tight), 0);

    juce::AudioBuffer<float> audio;
    double rate = 0;
    const auto result = WavCodec::decode (upload, size, 1800, audio, rate);

    // The limit and the mapping are put back before the result is checked, so that reporting a
    // failure has memory to work with and later tests are not run under the tight limit.
    setrlimit (RLIMIT_AS, &original);
    munmap (upload, size);
    EXPECT_EQ (result, WavCodec::DecodeResult::outOfMemory);
}
#endif

// ---- Encoding: JUCE's writer's bytes -----------------------------------------------------------------
struct EncodeCase
{
    // startFrame + numFrames must not go beyond frames, as in 3 + 512 = 515.
    int channels, frames, startFrame, numFrames;
    double rate;
};

// The frame counts lie on both sides of 512 and 4096, and two cases start inside the buffer. The
// rates include zero and a negative one, for which the bytes must still be those of JUCE's writer.
const EncodeCase encodeCases[] = {
    { 2, 0, 0, 0, 44100 },
    { 2, 1, 0, 1, 44100 },
    { 2, 511, 0, 511, 48000 },
    { 2, 515, 3, 512, 96000 },
    { 1, 513, 0, 513, 44100 },      // one channel: the second is written as silence
    { 3, 1000, 10, 977, 22050 },    // only the first two channels are written
    { 2, 4097, 0, 4097, 384000 },
    { 2, 100, 0, 100, 44100.7 },    // the header holds the truncated rate
    { 2, 100, 0, 100, 0 },
    { 2, 100, 0, 100, 3.0e8 },      // 8 x rate beyond 32 bits: left to JUCE
    { 2, 100, 0, 100, -5.0 },
};

TEST (WavCodec, EncodesWhatJucesWriterWrites)
{
    juce::Random r (9);
    // Values where scaling and clipping to integers could differ from JUCE: both zeros, full
    // scale, beyond it, infinity, NaN, the smallest denormal and the largest negative float.
    const float specials[] = { 0.0f, -0.0f, 1.0f, -1.0f, 3.5f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                               -std::numeric_limits<float>::max() };

    for (const auto& c : encodeCases)
    {
        SCOPED_TRACE (std::to_string (c.channels) + " channels, " + std::to_string (c.numFrames) + " frames from "
                      + std::to_string (c.startFrame) + " at " + std::to_string (c.rate));
        juce::AudioBuffer<float> audio (c.channels, c.frames);

        // Each seventh frame takes the next special value, shifted by one per channel: frame 0
        // holds 0.0 in channel 0 and -0.0 in channel 1. After 63 frames all nine have been used.
        // The other samples lie between -2 and 2, so about half of them clip.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.frames; ++i)
                audio.setSample (ch, i, i % 7 == 0 ? specials[(size_t) (i / 7 + ch) % std::size (specials)]
                                                   : r.nextFloat() * 4.0f - 2.0f);

        juce::MemoryBlock ours;
        ASSERT_TRUE (WavCodec::encode (audio, c.startFrame, c.numFrames, c.rate, ours));
        const auto juce = JuceWavReference::write (audio, c.startFrame, c.numFrames, c.rate);
        // The sizes are compared first, so a wrong length is reported as two numbers and not just
        // as blocks that differ.
        ASSERT_EQ (ours.getSize(), juce.getSize());
        EXPECT_TRUE (ours == juce);
    }
}
}

