// Fuzz target: the WAV decoding of effect uploads (WavCodec::decode), against JUCE's own WAV reader.
//
// Per input it checks that decoding never crashes and never reads or allocates beyond the upload, and
// that whatever it decodes is what JUCE's WavAudioFormat reader gives for the same bytes: the same
// verdict (decodable or not), the same sample rate and channel count, and the same samples, bit for bit,
// for every frame it returns; it returns no more frames than the file declares, than the bytes can hold,
// or than the length limit allows. Bytes that JUCE's reader cannot safely be given (WavCodec tells which)
// are only decoded, under the sanitizers.
#include "FuzzEnvironment.h"
#include "JuceWavReference.h"

#include "audio/WavCodec.h"

#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzz::setUpOnce();
    constexpr double maxSeconds = 1800.0; // as the effect render asks

    juce::AudioBuffer<float> audio;
    double sampleRate = 0;
    const auto result = WavCodec::decode (data, size, maxSeconds, audio, sampleRate);
    if (result == WavCodec::DecodeResult::outOfMemory)
        return 0;

    // Headers JUCE's reader would hang, crash or allocate gigabytes on are never given to it; decode's
    // own bounds are still checked here by the sanitizers.
    if (! WavCodec::safeForJuceReader (data, size))
        return 0;

    const auto frames = (juce::int64) audio.getNumSamples();
    const auto reference = JuceWavReference::read (data, size, result == WavCodec::DecodeResult::ok ? frames : 0);
    const bool juceDecodes = reference.readsRealSamples() && reference.channels >= 1;

    if (result != WavCodec::DecodeResult::ok)
    {
        FUZZ_CHECK (! juceDecodes || reference.lengthInSamples == 0 || ! (reference.sampleRate > 0),
                    "refused a file JUCE reads: " << reference.channels << " channels, " << reference.lengthInSamples
                        << " frames at " << reference.sampleRate << " Hz, " << reference.bitsPerSample << " bits");
        return 0;
    }

    FUZZ_CHECK (juceDecodes, "decoded a file JUCE does not read (" << reference.channels << " channels)");
    FUZZ_CHECK (audio.getNumChannels() == (int) reference.channels,
                audio.getNumChannels() << " channels, JUCE reads " << reference.channels);
    FUZZ_CHECK (sampleRate == reference.sampleRate, sampleRate << " Hz, JUCE reads " << reference.sampleRate);
    FUZZ_CHECK (frames <= reference.lengthInSamples, frames << " frames of a file that declares " << reference.lengthInSamples);
    FUZZ_CHECK ((juce::uint64) frames * (juce::uint64) audio.getNumChannels() <= (juce::uint64) size,
                frames << " frames x " << audio.getNumChannels() << " channels from " << size << " bytes");
    FUZZ_CHECK ((double) frames <= std::floor (maxSeconds * sampleRate) + 1, frames << " frames beyond " << maxSeconds << " s");
    FUZZ_CHECK (reference.audio.getNumSamples() == (int) frames, "JUCE read " << reference.audio.getNumSamples() << " frames");
    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        FUZZ_CHECK (std::memcmp (audio.getReadPointer (channel), reference.audio.getReadPointer (channel),
                                 sizeof (float) * (size_t) frames) == 0,
                    "channel " << channel << " differs from what JUCE reads");
    return 0;
}
