#pragma once
#include "SessionFixture.h"
#include <juce_audio_formats/juce_audio_formats.h>

/*  A running bridge with our fixtures, and the render protocol from the editor's side: "render" requests,
    binary "renderFx" uploads, reply frames taken apart (header and WAV), and WAV files built byte by byte
    so a test controls every header field. Test thread only. */
class RenderFixture : public SessionFixture
{
protected:
    struct Reply
    {
        bool arrived = false;
        std::string frame;                 // the whole binary frame
        juce::uint32 headerLength = 0;     // as the frame's first four bytes say
        juce::String headerText;
        juce::var header;
        size_t wavSize = 0;
        juce::AudioBuffer<float> audio;    // the decoded WAV, if there was one
        double sampleRate = 0;
        unsigned int bitsPerSample = 0;
        bool usesFloat = false;

        bool ok() const { return (bool) header["ok"]; }
        juce::String error() const { return header["error"].toString(); }
        int frames() const { return audio.getNumSamples(); }
        std::string describe() const { return headerText.toStdString(); }
    };

    /** Reads frames until a binary one arrives (text frames are skipped, and kept in skipped when given)
        and takes it apart. */
    static Reply readReply (WsTestClient& via, int timeoutMs = 60000, std::vector<juce::var>* skipped = nullptr)
    {
        Reply reply;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            const auto left = (juce::int32) (deadline - juce::Time::getMillisecondCounter());
            if (left <= 0)
                return reply;
            auto frame = via.read (left);
            if (frame.kind == WsTestClient::Frame::binary)
            {
                reply.frame = std::move (frame.data);
                break;
            }
            if (frame.kind != WsTestClient::Frame::text)
                return reply;
            if (skipped != nullptr)
                skipped->push_back (juce::JSON::parse (juce::String (frame.data)));
        }

        reply.arrived = true;
        const auto parts = WireFrame::split (reply.frame);
        reply.headerLength = parts.headerLength;
        if (! parts.complete)
            return reply;
        reply.headerText = juce::String::fromUTF8 (parts.header.data(), (int) parts.header.size());
        reply.header = juce::JSON::parse (reply.headerText);
        reply.wavSize = parts.payload.size();
        if (reply.wavSize > 0)
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (
                new juce::MemoryInputStream (parts.payload.data(), reply.wavSize, false), true));
            if (reader != nullptr)
            {
                reply.sampleRate = reader->sampleRate;
                reply.bitsPerSample = reader->bitsPerSample;
                reply.usesFloat = reader->usesFloatingPointData;
                reply.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
                reader->read (&reply.audio, 0, (int) reader->lengthInSamples, 0, true, true);
            }
        }
        return reply;
    }

    /** A "render" request from JSON text (given as is, so numbers like 1e999 reach the bridge). */
    Reply render (const std::string& json, WsTestClient* via = nullptr, int timeoutMs = 60000)
    {
        auto& c = via != nullptr ? *via : client;
        c.sendText (json);
        return readReply (c, timeoutMs);
    }

    static std::string binaryFrame (const std::string& headerJson, const void* payload, size_t size)
    {
        return WireFrame::build (headerJson, payload, size);
    }

    Reply renderFx (const juce::String& sessionId, const juce::MemoryBlock& wav, double tailSec = 0.0,
                    const juce::String& requestId = "fx", int timeoutMs = 60000)
    {
        const auto header = request ({ { "type", "renderFx" }, { "sessionId", sessionId }, { "requestId", requestId },
                                       { "tailSec", tailSec } });
        client.sendBinary (binaryFrame (header, wav.getData(), wav.getSize()));
        return readReply (client, timeoutMs);
    }

    /** The fields of a WAV file's header; the claimed sizes and counts can lie. */
    struct WavHeader
    {
        int format = 3;               // 1 PCM, 3 IEEE float
        int channels = 2;
        juce::uint32 sampleRate = 44100;
        int bitsPerSample = 32;
        juce::int64 claimedDataSize = -1;   // -1: the real size
    };

    /** A WAV file of the given samples (16-bit PCM or 32-bit float, as the header says). */
    static juce::MemoryBlock makeWav (const juce::AudioBuffer<float>& audio, WavHeader h)
    {
        const int bytesPerSample = h.bitsPerSample / 8;
        const auto dataSize = (juce::uint32) audio.getNumSamples() * (juce::uint32) audio.getNumChannels() * (juce::uint32) bytesPerSample;
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        out.writeInt ((int) (36 + dataSize));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort ((short) h.format);
        out.writeShort ((short) h.channels);
        out.writeInt ((int) h.sampleRate);
        out.writeInt ((int) (h.sampleRate * (juce::uint32) (h.channels * bytesPerSample)));
        out.writeShort ((short) (h.channels * bytesPerSample));
        out.writeShort ((short) h.bitsPerSample);
        out.write ("data", 4);
        out.writeInt ((int) (h.claimedDataSize >= 0 ? (juce::uint32) h.claimedDataSize : dataSize));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < audio.getNumChannels(); ++c)
            {
                const auto v = audio.getSample (c, i);
                if (h.bitsPerSample == 16)
                    out.writeShort ((short) juce::jlimit (-32768, 32767, (int) std::lround (v * 32768.0f)));
                else
                    out.writeFloat (v);
            }
        return out.getMemoryBlock();
    }

    /** channels x frames of deterministic noise in -0.5..0.5, different on every channel. */
    static juce::AudioBuffer<float> noise (int channels, int frames, int seed = 1)
    {
        juce::AudioBuffer<float> audio (channels, frames);
        juce::Random random (seed);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                audio.setSample (c, i, random.nextFloat() - 0.5f);
        return audio;
    }

    /** Loads and asserts success. */
    void loadOk (const juce::String& sessionId, const juce::String& pluginName, const juce::String& state = {})
    {
        const auto reply = load (sessionId, pluginId (pluginName), state);
        ASSERT_TRUE ((bool) reply["ok"]) << pluginName << ": " << juce::JSON::toString (reply);
    }
};
