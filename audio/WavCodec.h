#pragma once
#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>

/*  Reads uploaded WAV files and writes rendered ones, entirely in memory.

    decode gives exactly what JUCE 7's WavAudioFormat reader gives for the same bytes, within the bounds
    an upload from the network needs: it never reads or allocates more frames than the payload holds
    (where JUCE would trust a lying data size and zero-fill the rest), and it refuses files with more
    than 64 channels. encode writes exactly the bytes JUCE 7's WavAudioFormat writer writes for a
    2-channel 32-bit float file without metadata.

    Threads: no state; any thread may call either function at any time. The renders call them on the
    server's render worker.
*/
class WavCodec
{
public:
    enum class DecodeResult { ok, notDecodable, outOfMemory, refused };

    // Decodes a whole WAV file held in memory (8/16/24/32-bit PCM, 32-bit float, plain and extensible)
    // exactly as JUCE 7's WavAudioFormat reader does, into `audio` (channels x frames), reading at most
    // maxSeconds x sampleRate frames (truncated) and never more frames than the bytes hold; more than
    // 64 channels -> notDecodable. sampleRate receives the file's rate.
    static DecodeResult decode (const void* data, size_t size, double maxSeconds,
                                juce::AudioBuffer<float>& audio, double& sampleRate);

    // Where decode writes the samples, asked once the file is known to be decodable and before any sample
    // is written: given its channel count, the number of frames that will be decoded (bounded as above)
    // and its rate, the start of each channel's room for them; null stops the decoding (refused).
    using Destination = std::function<float* const* (int numChannels, int frames, double sampleRate)>;

    // The same into memory of the caller's. `frames` receives the number decoded.
    static DecodeResult decode (const void* data, size_t size, double maxSeconds, const Destination& destination,
                                int& frames);

    // Whether JUCE's own WavAudioFormat reader may be given these bytes: false for the headers it would
    // hang or crash on (decode refuses those), for metadata chunks it would mishandle (one that claims
    // more bytes than there are, which JUCE allocates, and XML metadata, which its XML parser may read
    // past the end of) and for more than 64 channels, whose channel layout JUCE builds from speaker types
    // its enum does not have. For comparing decode with JUCE's reader.
    static bool safeForJuceReader (const void* data, size_t size);

    // Encodes numFrames frames of the first two channels of `audio` as a 2-channel 32-bit float WAV,
    // byte for byte what JUCE 7's WavAudioFormat writer writes (no metadata). false if no writer.
    // Throws std::bad_alloc when `out` cannot hold the file.
    static bool encode (const juce::AudioBuffer<float>& audio, juce::int64 startFrame, juce::int64 numFrames,
                        double sampleRate, juce::MemoryBlock& out);
};
