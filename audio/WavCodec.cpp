#include "WavCodec.h"
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/HugePages.h"

/*  Decoding walks the header itself, the way JUCE's WavAudioFormatReader constructor walks it, and learns
    the same fields: rate, channels, bits, bytes per frame, float or integer, where the samples start and
    how many frames the data chunk claims. The samples of the ordinary layouts are then converted here in
    one pass, with the same arithmetic JUCE's reader uses; the rare layouts whose frames are wider than
    their samples, and floats narrower than 32 bits (JUCE hands back their integers' bit patterns), are
    read by JUCE's reader itself.

    Walking first also keeps JUCE's reader away from the headers it cannot survive. On these it would
    hang or crash (or, for a sub-format cut short, read its own stack), so they are refused:
    - a LIST/adtl chunk that runs past the end of the bytes (its sub-chunk loop never ends);
    - a fmt chunk with more than 64 bits per sample, a rate of -1 and INT_MIN bytes per second (the
      division traps);
    - an RF64 data size that overflows the stream position.
    - frames wider than 5760 bytes (only a header whose bits per sample wrap around gets them): its read
      loop never advances.
    A bext, smpl, inst or cue chunk that claims more bytes than are left makes JUCE's reader calloc the
    claimed size (up to 4 GiB, and a crash where that fails). It changes nothing about the samples, so
    the one-pass conversion reads such files as JUCE would; only the layouts left to JUCE's reader are
    refused then. JUCE's reader also parses iXML and axml chunks with its XML parser, which reads past the
    end of some damaged text or spins on it for minutes: the layouts left to it are read with those
    chunks renamed "JUNK" (JUCE skips them; the samples are the same).
    Bit depths other than 8, 16, 24 and 32 pass JUCE's checks but its reader never writes their samples,
    which would hand back whatever the heap held: refused as well. */

namespace
{
using juce::int64;
using juce::uint8;
using juce::uint16;
using juce::uint32;
using juce::uint64;

constexpr uint32 maxChannels = 64; // the most an upload may have

constexpr uint32 fourCC (const char (&name)[5])
{
    return (uint32) (uint8) name[0] | ((uint32) (uint8) name[1] << 8)
         | ((uint32) (uint8) name[2] << 16) | ((uint32) (uint8) name[3] << 24);
}

// The stream semantics JUCE's reader relies on (MemoryInputStream): a read past the end consumes what is
// left and yields 0, positions are clamped to the data.
class ByteReader
{
public:
    ByteReader (const uint8* d, size_t s) : data (d), size ((int64) s) {}

    int64 getPosition() const       { return position; }
    bool isExhausted() const        { return position >= size; }
    void setPosition (int64 p)      { position = juce::jlimit ((int64) 0, size, p); }
    void skip (int64 n)             { setPosition (position + n); }

    uint32 readInt()                { uint8 b[4]; return read (b, 4) ? juce::ByteOrder::littleEndianInt (b) : 0; }
    uint16 readShort()              { uint8 b[2]; return read (b, 2) ? juce::ByteOrder::littleEndianShort (b) : 0; }
    uint64 readInt64()              { uint8 b[8]; return read (b, 8) ? juce::ByteOrder::littleEndianInt64 (b) : 0; }

    // false (and the rest of the data consumed) when fewer than n bytes are left
    bool read (uint8* dest, int64 n)
    {
        const auto available = juce::jmin (n, size - position);

        if (available > 0)
            std::memcpy (dest, data + position, (size_t) available);

        position += available;
        return available == n;
    }

private:
    const uint8* data;
    int64 size, position = 0;
};

struct WavHeader
{
    double sampleRate = 0;
    uint32 numChannels = 0, bitsPerSample = 0;
    int bytesPerFrame = 0;
    bool floatingPoint = false;
    int64 dataStart = 0, lengthInSamples = 0;
    bool unsafeForJuce = false;
    bool metadataUnsafeForJuce = false; // a metadata chunk that claims more bytes than there are (see above)
    std::vector<int64> xmlChunkIds;     // where the IDs of the iXML and axml chunks are

    bool acceptedByJuce() const
    {
        return sampleRate > 0 && numChannels > 0 && bytesPerFrame > 0 && bitsPerSample <= 32;
    }
};

constexpr uint8 pcmSubFormat[16]   = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
constexpr uint8 floatSubFormat[16] = { 3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
constexpr uint8 ambisonicSubFormat[16] = { 1, 0, 0, 0, 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0, 0, 0 };

// false where JUCE stops reading the header
bool readFormatChunk (ByteReader& in, uint32 length, WavHeader& h)
{
    const auto format = in.readShort();
    h.numChannels = (uint32) (int) (juce::int16) in.readShort(); // sign-extended, as JUCE reads it
    h.sampleRate = (double) (int) in.readInt();
    const auto bytesPerSec = (int) in.readInt();
    in.skip (2);
    h.bitsPerSample = (uint32) (int) (juce::int16) in.readShort();

    const auto rate = (int) h.sampleRate;

    if (h.bitsPerSample > 64 && rate != 0)
    {
        if (rate == -1 && bytesPerSec == std::numeric_limits<int>::min())
        {
            h.unsafeForJuce = true;
            return false;
        }

        h.bytesPerFrame = bytesPerSec / rate;

        if (h.numChannels != 0)
            h.bitsPerSample = 8u * (uint32) h.bytesPerFrame / h.numChannels;
    }
    else
    {
        h.bytesPerFrame = (int) (h.numChannels * h.bitsPerSample / 8);
    }

    if (format == 3)
    {
        h.floatingPoint = true;
    }
    else if (format == 0xfffe)
    {
        if (length < 40)
        {
            h.bytesPerFrame = 0;
        }
        else
        {
            in.skip (4);   // extension size and valid bits
            in.readInt();  // channel mask: decides the layout only
            uint8 subFormat[16] = {};

            // A sub-format cut short by the end of the bytes is compared by JUCE against what its stack
            // held (its verdict differs from build to build); no real file ends there, so it counts as
            // unknown, and JUCE's reader is not a reference for it.
            if (! in.read (subFormat, 16))
            {
                h.bytesPerFrame = 0;
                h.unsafeForJuce = true;
            }
            else if (std::memcmp (subFormat, floatSubFormat, 16) == 0)
                h.floatingPoint = true;
            else if (std::memcmp (subFormat, pcmSubFormat, 16) != 0 && std::memcmp (subFormat, ambisonicSubFormat, 16) != 0)
                h.bytesPerFrame = 0;
        }
    }
    else if (format == 0x674f || format == 0x6750 || format == 0x6751
             || format == 0x676f || format == 0x6770 || format == 0x6771)
    {
        h.sampleRate = 0; // Ogg Vorbis inside WAV: JUCE stops reading the header here
        return false;
    }
    else if (format != 1)
    {
        h.bytesPerFrame = 0;
    }

    return true;
}

// The upload as JUCE's reader is given it: the bytes in place, except that the IDs at the given offsets
// read "JUNK".
class UploadForJuce : public juce::InputStream
{
public:
    UploadForJuce (const uint8* d, size_t s, const std::vector<int64>& junkIds)
        : in (d, s, false), renamed (junkIds) {}

    int64 getTotalLength() override      { return in.getTotalLength(); }
    bool isExhausted() override          { return in.isExhausted(); }
    int64 getPosition() override         { return in.getPosition(); }
    bool setPosition (int64 p) override  { return in.setPosition (p); }

    int read (void* dest, int numBytes) override
    {
        const auto start = in.getPosition();
        const auto got = in.read (dest, numBytes);

        for (const auto id : renamed)
            for (int64 i = juce::jmax (id, start); i < juce::jmin (id + 4, start + got); ++i)
                static_cast<char*> (dest)[i - start] = "JUNK"[i - id];

        return got;
    }

private:
    juce::MemoryInputStream in;
    const std::vector<int64>& renamed;
};

// Stops early (returning what it has) wherever JUCE's reader constructor returns early.
WavHeader readHeader (const uint8* data, size_t size)
{
    WavHeader h;
    ByteReader in (data, size);
    uint64 end = 0;
    int64 dataLength = 0;
    bool isRF64 = false;

    const auto firstChunk = in.readInt();

    if (firstChunk == fourCC ("RF64"))
    {
        in.skip (4);
        isRF64 = true;
    }
    else if (firstChunk == fourCC ("RIFF"))
    {
        const uint64 length = in.readInt();
        end = length + (uint64) in.getPosition();
    }
    else
    {
        return h;
    }

    const auto startOfRiffChunk = in.getPosition();

    if (in.readInt() != fourCC ("WAVE"))
        return h;

    if (isRF64 && in.readInt() == fourCC ("ds64"))
    {
        const auto length = in.readInt();

        if (length < 28)
            return h;

        const auto chunkEnd = in.getPosition() + (int64) length + (length & 1);
        end = in.readInt64() + (uint64) startOfRiffChunk;
        dataLength = (int64) in.readInt64();
        in.setPosition (chunkEnd);
    }

    while ((uint64) in.getPosition() < end && ! in.isExhausted())
    {
        const auto chunkType = in.readInt();
        const auto length = in.readInt();
        auto chunkEnd = in.getPosition() + (int64) length + (length & 1);

        if (chunkType == fourCC ("fmt "))
        {
            if (! readFormatChunk (in, length, h))
                return h;
        }
        else if (chunkType == fourCC ("data"))
        {
            if (isRF64)
            {
                if (dataLength > 0)
                {
                    if (dataLength > std::numeric_limits<int64>::max() - in.getPosition() - 1)
                    {
                        h.unsafeForJuce = true;
                        return h;
                    }

                    chunkEnd = in.getPosition() + dataLength + (dataLength & 1);
                }
            }
            else
            {
                dataLength = length;
            }

            h.dataStart = in.getPosition();
            h.lengthInSamples = h.bytesPerFrame > 0 ? dataLength / h.bytesPerFrame : 0;
        }
        else if (chunkType == fourCC ("bext") || chunkType == fourCC ("smpl") || chunkType == fourCC ("inst")
                 || chunkType == fourCC ("INST") || chunkType == fourCC ("cue "))
        {
            if (in.getPosition() + (int64) length > (int64) size)
                h.metadataUnsafeForJuce = true;
        }
        else if (chunkType == fourCC ("LIST"))
        {
            if (in.readInt() == fourCC ("adtl") && chunkEnd > (int64) size)
            {
                h.unsafeForJuce = true;
                return h;
            }
        }
        else if (chunkType == fourCC ("axml") || chunkType == fourCC ("iXML"))
        {
            h.xmlChunkIds.push_back (in.getPosition() - 8); // metadata only
        }
        else if (chunkType == fourCC ("acid") || chunkType == fourCC ("Trkn"))
        {
            // metadata only
        }
        else if (chunkEnd <= in.getPosition())
        {
            break;
        }

        in.setPosition (chunkEnd);
    }

    return h;
}

inline uint16 load16 (const uint8* s) noexcept { uint16 v; std::memcpy (&v, s, 2); return juce::ByteOrder::swapIfBigEndian (v); }
inline uint32 load32 (const uint8* s) noexcept { uint32 v; std::memcpy (&v, s, 4); return juce::ByteOrder::swapIfBigEndian (v); }

// The integer a sample becomes in JUCE's reader before it is scaled to a float.
template <int bytes>
inline int toInt32 (const uint8* s) noexcept
{
    if constexpr (bytes == 1) return (int) ((uint32) (uint8) (s[0] - 128) << 24);
    if constexpr (bytes == 2) return (int) ((uint32) load16 (s) << 16);
    if constexpr (bytes == 3) return (int) ((uint32) juce::ByteOrder::littleEndian24Bit (s) << 8);
    if constexpr (bytes == 4) return (int) load32 (s);
}

// One channel of n frames. Integers go through the int and the scaling JUCE's reader uses (its
// FloatVectorOperations::convertFixedToFloat, in place); floats keep their bits.
template <int bytes, bool isFloat, int stride>
void deinterleaveChannel (const uint8* __restrict src, int runtimeStride, int n, float* __restrict dest) noexcept
{
    const int step = stride > 0 ? stride : runtimeStride;

    if constexpr (isFloat)
    {
        auto* __restrict out = reinterpret_cast<uint32*> (dest);

        for (int i = 0; i < n; ++i)
            out[i] = load32 (src + i * step);
    }
    else
    {
        auto* __restrict out = reinterpret_cast<int*> (dest);

        for (int i = 0; i < n; ++i)
            out[i] = toInt32<bytes> (src + i * step);

        juce::FloatVectorOperations::convertFixedToFloat (dest, out, 1.0f / static_cast<float> (0x7fffffff), n);
    }
}

// Channel by channel over pieces small enough for the cache, so each loop is a plain strided read.
template <int bytes, bool isFloat, int fixedChannels>
void deinterleave (const uint8* src, int numChannels, int frames, float* const* dest) noexcept
{
    constexpr int piece = 4096;
    const int stride = numChannels * bytes;

    for (int start = 0; start < frames; start += piece)
    {
        const int n = juce::jmin (piece, frames - start);

        for (int c = 0; c < numChannels; ++c)
            deinterleaveChannel<bytes, isFloat, fixedChannels * bytes> (src + (size_t) start * (size_t) stride + (size_t) (c * bytes),
                                                                        stride, n, dest[c] + start);
    }
}

template <int bytes, bool isFloat>
void deinterleave (const uint8* src, int numChannels, int frames, float* const* dest) noexcept
{
    switch (numChannels)
    {
        case 1:  deinterleave<bytes, isFloat, 1> (src, 1, frames, dest); break;
        case 2:  deinterleave<bytes, isFloat, 2> (src, 2, frames, dest); break;
        default: deinterleave<bytes, isFloat, 0> (src, numChannels, frames, dest); break;
    }
}

int64 framesWithin (double sampleRate, double maxSeconds)
{
    const auto limit = sampleRate * maxSeconds;

    if (! (limit > 0))
        return 0;

    return limit < 9.0e18 ? (int64) limit : std::numeric_limits<int64>::max();
}

void writeTag (uint8*& p, const char (&name)[5])  { std::memcpy (p, name, 4); p += 4; }
void writeInt (uint8*& p, uint32 v)               { for (int i = 0; i < 4; ++i) *p++ = (uint8) (v >> (8 * i)); }
void writeShort (uint8*& p, uint16 v)             { *p++ = (uint8) v; *p++ = (uint8) (v >> 8); }

constexpr size_t encodedHeaderSize = 104;

bool encodeWithJuce (const juce::AudioBuffer<float>& audio, int startFrame, int numFrames,
                     double sampleRate, juce::MemoryBlock& out)
{
    auto* stream = new juce::MemoryOutputStream (out, false);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream, sampleRate, 2, 32, juce::StringPairArray(), 0));

    if (writer == nullptr)
    {
        delete stream;
        return false;
    }

    const float* channels[3] = { audio.getReadPointer (0, startFrame),
                                 audio.getNumChannels() > 1 ? audio.getReadPointer (1, startFrame) : nullptr,
                                 nullptr };
    writer->writeFromFloatArrays (channels, juce::jmin (2, audio.getNumChannels()), numFrames);
    writer.reset(); // finishes the header and closes the stream
    return true;
}
}

WavCodec::DecodeResult WavCodec::decode (const void* data, size_t size, double maxSeconds,
                                         juce::AudioBuffer<float>& audio, double& sampleRate)
{
    int frames = 0;
    const auto result = decode (data, size, maxSeconds, [&] (int numChannels, int length, double rate) -> float* const*
    {
        sampleRate = rate;
        try
        {
            audio.setSize (numChannels, length);
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
        if (length > 0)
            HugePages::advise (audio.getWritePointer (0), (size_t) numChannels * (size_t) length * sizeof (float));
        return audio.getArrayOfWritePointers();
    }, frames);
    return result == DecodeResult::refused ? DecodeResult::outOfMemory : result;
}

WavCodec::DecodeResult WavCodec::decode (const void* data, size_t size, double maxSeconds, const Destination& destination,
                                         int& frames)
{
    frames = 0;
    const auto* bytes = static_cast<const uint8*> (data);
    const auto header = readHeader (bytes, size);

    if (header.unsafeForJuce || ! header.acceptedByJuce() || header.numChannels > maxChannels)
        return DecodeResult::notDecodable;

    const auto bits = header.bitsPerSample;

    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return DecodeResult::notDecodable;

    const auto sampleRate = header.sampleRate;
    const auto numChannels = (int) header.numChannels;
    const auto bytesPerFrame = header.bytesPerFrame;

    // JUCE trusts the claimed data size and zero-fills what is missing; read only the frames present.
    const auto framesPresent = ((int64) size - header.dataStart) / bytesPerFrame;
    const auto length = (int) juce::jmax ((int64) 0, juce::jmin (header.lengthInSamples, framesPresent,
                                                                 framesWithin (sampleRate, maxSeconds),
                                                                 (int64) std::numeric_limits<int>::max()));
    const bool packed = bytesPerFrame == (int) (header.numChannels * bits / 8);

    // Frames wider than their samples, or floats narrower than 32 bits: JUCE's reader, within the same
    // bounds. It reads in 5760-byte pieces and never finishes a frame wider than that. Made before the
    // destination is asked, so that an undecodable file is told as such whatever the destination says.
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (! (packed && (! header.floatingPoint || bits == 32)) && length > 0)
    {
        if (bytesPerFrame > 5760 || header.metadataUnsafeForJuce)
            return DecodeResult::notDecodable;

        juce::WavAudioFormat wav;
        reader.reset (wav.createReaderFor (new UploadForJuce (bytes, size, header.xmlChunkIds), true));
        if (reader == nullptr)
            return DecodeResult::notDecodable;
    }

    auto* const* dest = destination (numChannels, length, sampleRate);
    if (dest == nullptr)
        return DecodeResult::refused;
    frames = length;

    if (reader != nullptr)
    {
        juce::AudioBuffer<float> audio (dest, numChannels, length);
        reader->read (&audio, 0, length, 0, true, true);
        return DecodeResult::ok;
    }

    if (length == 0)
        return DecodeResult::ok;

    const auto* src = bytes + header.dataStart;
    switch (bits)
    {
        case 8:  deinterleave<1, false> (src, numChannels, length, dest); break;
        case 16: deinterleave<2, false> (src, numChannels, length, dest); break;
        case 24: deinterleave<3, false> (src, numChannels, length, dest); break;
        default:
            if (header.floatingPoint) deinterleave<4, true>  (src, numChannels, length, dest);
            else                      deinterleave<4, false> (src, numChannels, length, dest);
            break;
    }
    return DecodeResult::ok;
}

bool WavCodec::safeForJuceReader (const void* data, size_t size)
{
    const auto header = readHeader (static_cast<const uint8*> (data), size);
    return ! header.unsafeForJuce && ! header.metadataUnsafeForJuce && header.xmlChunkIds.empty()
        && header.numChannels <= maxChannels;
}

bool WavCodec::encode (const juce::AudioBuffer<float>& audio, juce::int64 startFrame, juce::int64 numFrames,
                       double sampleRate, juce::MemoryBlock& out)
{
    jassert (audio.getNumChannels() > 0 && startFrame >= 0 && numFrames >= 0
             && startFrame + numFrames <= audio.getNumSamples());

    out.reset();
    const auto dataBytes = (uint64) numFrames * 8;

    // Past 4 GiB JUCE switches to RF64, and its header holds (int) rate and (int) (8 x rate): leave those to it.
    if (dataBytes >= 0x100000000ull || ! (sampleRate >= 0 && sampleRate * 8 < 2147483648.0))
        return encodeWithJuce (audio, (int) startFrame, (int) numFrames, sampleRate, out);

    out.setSize (encodedHeaderSize + (size_t) dataBytes);
    HugePages::advise (out.getData(), out.getSize());
    auto* p = static_cast<uint8*> (out.getData());

    // JUCE's header for 2 channels of 32-bit floats: no extensible format for stereo, and a JUNK chunk
    // that keeps room for a ds64 chunk and the extensible fields.
    writeTag (p, "RIFF");  writeInt (p, (uint32) (96 + dataBytes));
    writeTag (p, "WAVE");
    writeTag (p, "JUNK");  writeInt (p, 52);
    std::memset (p, 0, 52); p += 52;
    writeTag (p, "fmt ");  writeInt (p, 16);
    writeShort (p, 3);                               // IEEE float
    writeShort (p, 2);                               // channels
    writeInt (p, (uint32) (int) sampleRate);
    writeInt (p, (uint32) (int) (8.0 * sampleRate)); // bytes per second
    writeShort (p, 8);                               // block align
    writeShort (p, 32);                              // bits per sample
    writeTag (p, "data");  writeInt (p, (uint32) dataBytes);
    jassert (p == static_cast<uint8*> (out.getData()) + encodedHeaderSize);

    if (numFrames == 0)
        return true;

    const auto start = (int) startFrame;
    const float* left = audio.getReadPointer (0, start);
    const float* right = audio.getNumChannels() > 1 ? audio.getReadPointer (1, start) : nullptr;
    auto* dest = reinterpret_cast<uint32*> (p);

    for (int i = 0; i < (int) numFrames; ++i)
    {
        uint32 l, r = 0;
        std::memcpy (&l, left + i, 4);

        if (right != nullptr)
            std::memcpy (&r, right + i, 4);

        dest[2 * i]     = juce::ByteOrder::swapIfBigEndian (l);
        dest[2 * i + 1] = juce::ByteOrder::swapIfBigEndian (r);
    }

    return true;
}
