#include "WavCodec.h"
#include <limits>
#include <new>

WavCodec::DecodeResult WavCodec::decode (const void* data, size_t size, double maxSeconds,
                                         juce::AudioBuffer<float>& audio, double& sampleRate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::MemoryInputStream (data, size, false), true));

    if (reader == nullptr || reader->numChannels > (unsigned int) maxChannels)
        return DecodeResult::notDecodable;

    sampleRate = reader->sampleRate;
    const int numChannels = juce::jmax (1, (int) reader->numChannels);

    // The reader trusts the data size the header claims; never ask it for more frames than the bytes
    // could hold, header included.
    const auto frameBytes = (juce::int64) juce::jmax (1u, reader->numChannels * reader->bitsPerSample / 8);
    auto frames = juce::jmin (reader->lengthInSamples, (juce::int64) size / frameBytes,
                              (juce::int64) (sampleRate * maxSeconds),
                              (juce::int64) std::numeric_limits<int>::max());
    frames = juce::jmax ((juce::int64) 0, frames);

    try
    {
        audio.setSize (numChannels, (int) frames);
    }
    catch (const std::bad_alloc&)
    {
        return DecodeResult::outOfMemory;
    }

    reader->read (&audio, 0, (int) frames, 0, true, true);
    return DecodeResult::ok;
}

bool WavCodec::encode (const juce::AudioBuffer<float>& audio, juce::int64 startFrame, juce::int64 numFrames,
                       double sampleRate, juce::MemoryBlock& out)
{
    jassert (startFrame >= 0 && numFrames >= 0 && startFrame + numFrames <= audio.getNumSamples());

    out.reset();
    auto* stream = new juce::MemoryOutputStream (out, false);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream, sampleRate, 2, 32, juce::StringPairArray(), 0));

    if (writer == nullptr)
    {
        delete stream;
        return false;
    }

    writer->writeFromAudioSampleBuffer (audio, (int) startFrame, (int) numFrames);
    writer.reset(); // finishes the header and closes the stream
    return true;
}
