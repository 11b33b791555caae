// WAV decoding and encoding: WavCodec against JUCE's own reader and writer driven the plain way, on a
// 60-second clip at 44.1 kHz (stereo 32-bit float, and stereo 16-bit for decoding). Each figure is the
// median of several runs; the ratios are JUCE / WavCodec (above 1: WavCodec is faster).
// Run: build/bench/wav_bench
#include "audio/WavCodec.h"
#include "JuceWavReference.h"
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <malloc.h>
#include <vector>

namespace
{
constexpr int rounds = 9;

// Runs the two alternately and keeps the median of each. Large buffers are always fresh mappings
// (the allocator's threshold is fixed below), so every run pays for touching new memory, as a render does.
struct Medians { double juce, codec; };

Medians measure (const std::function<void()>& runJuce, const std::function<void()>& runCodec)
{
    std::vector<double> juceMs, codecMs;
    for (int i = 0; i < rounds; ++i)
    {
        auto start = juce::Time::getMillisecondCounterHiRes();
        runJuce();
        juceMs.push_back (juce::Time::getMillisecondCounterHiRes() - start);
        start = juce::Time::getMillisecondCounterHiRes();
        runCodec();
        codecMs.push_back (juce::Time::getMillisecondCounterHiRes() - start);
    }
    std::sort (juceMs.begin(), juceMs.end());
    std::sort (codecMs.begin(), codecMs.end());
    return { juceMs[rounds / 2], codecMs[rounds / 2] };
}

void report (const char* what, Medians m)
{
    std::printf ("%-30s JUCE %8.2f ms   WavCodec %8.2f ms   JUCE/WavCodec %6.2f\n", what, m.juce, m.codec, m.juce / m.codec);
}

void benchDecode (const char* what, const juce::MemoryBlock& file)
{
    report (what, measure (
        [&] {
            auto d = JuceWavReference::read (file.getData(), file.getSize(), std::numeric_limits<juce::int64>::max());
            if (d.audio.getNumSamples() == 0)
                std::printf ("JUCE read nothing\n");
        },
        [&] {
            juce::AudioBuffer<float> audio;
            double rate = 0;
            if (WavCodec::decode (file.getData(), file.getSize(), 1800, audio, rate) != WavCodec::DecodeResult::ok)
                std::printf ("WavCodec read nothing\n");
        }));
}
}

int main()
{
    mallopt (M_MMAP_THRESHOLD, 1 << 20);
    constexpr double rate = 44100;
    constexpr int frames = 60 * 44100;
    juce::AudioBuffer<float> clip (2, frames);
    juce::Random r (1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            clip.setSample (c, i, r.nextFloat() * 1.8f - 0.9f);

    const auto floatFile = JuceWavReference::write (clip, 0, frames, rate, 2, 32);
    const auto int16File = JuceWavReference::write (clip, 0, frames, rate, 2, 16);

    std::printf ("60 s stereo at 44.1 kHz, median of %d runs each\n", rounds);
    benchDecode ("decode 32-bit float (21 MB)", floatFile);
    benchDecode ("decode 16-bit (10 MB)", int16File);

    report ("encode 32-bit float", measure ([&] { JuceWavReference::write (clip, 0, frames, rate); },
                                            [&] { juce::MemoryBlock out; WavCodec::encode (clip, 0, frames, rate, out); }));
    return 0;
}
