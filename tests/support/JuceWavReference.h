#pragma once
#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

/*  JUCE's own WAV reader and writer, driven the plain way: the reference WavCodec must match, and the
    baseline its benchmark measures against. Header-only so tests and benchmarks share it.
    Any thread; no state. */
namespace JuceWavReference
{
struct Decoded
{
    bool opened = false;            // JUCE gave a reader
    double sampleRate = 0;
    juce::int64 channels = 0;       // the reader's count, unclamped
    juce::int64 lengthInSamples = 0;
    unsigned int bitsPerSample = 0;
    bool floatingPoint = false;
    juce::AudioBuffer<float> audio; // max (1, channels) x min (length, maxFrames); read only up to 64 channels

    /** JUCE gives real samples for these bytes, within the upload limit of 64 channels: its reader opened
        them at a depth it writes (8, 16, 24 or 32 bits; for other depths it hands back whatever its buffer
        held). Exactly these WavCodec decodes. */
    bool readsRealSamples() const
    {
        return opened && channels <= 64
            && (bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
    }
};

/** Opens the bytes with WavAudioFormat::createReaderFor on a non-copying MemoryInputStream and reads
    the first min (length, maxFrames) frames of every channel, zero-filled past the data as JUCE does. */
inline Decoded read (const void* data, size_t size, juce::int64 maxFrames)
{
    Decoded d;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::MemoryInputStream (data, size, false), true));

    if (reader == nullptr)
        return d;

    d.opened = true;
    d.sampleRate = reader->sampleRate;
    d.channels = reader->numChannels;
    d.lengthInSamples = reader->lengthInSamples;
    d.bitsPerSample = reader->bitsPerSample;
    d.floatingPoint = reader->usesFloatingPointData;

    if (d.channels <= 64)
    {
        const auto frames = (int) juce::jlimit ((juce::int64) 0, maxFrames, reader->lengthInSamples);
        d.audio.setSize (juce::jmax (1, (int) d.channels), frames);
        reader->read (&d.audio, 0, frames, 0, true, true);
    }

    return d;
}

/** What WavAudioFormat's writer writes into a MemoryBlock for these frames at these settings. */
inline juce::MemoryBlock write (const juce::AudioBuffer<float>& audio, int startFrame, int numFrames,
                                double sampleRate, int numChannels = 2, int bitsPerSample = 32)
{
    juce::MemoryBlock out;
    auto* stream = new juce::MemoryOutputStream (out, false);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream, sampleRate, (unsigned int) numChannels, bitsPerSample, {}, 0));

    if (writer == nullptr)
    {
        delete stream;
        return {};
    }

    writer->writeFromAudioSampleBuffer (audio, startFrame, numFrames);
    writer.reset();
    return out;
}
}
