#pragma once
#include "Process.h"
#include "WaitUntil.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <csignal>

/*  Records what reaches the JACK server's system:playback_1 and _2 (what a user would hear) with
    jack_capture, into a 16-bit stereo WAV file, and reads it back with the time of its first sample.

    jack_capture follows the connections of the playback ports, including ones made after it started.
    It is stopped with SIGINT, which makes it finish the file; the destructor does that too, and uses
    SIGKILL if it does not end in time. It runs against the server named in JACK_DEFAULT_SERVER.

    Test thread only. Header-only, like the rest of the JACK helpers.
*/
class JackCapture
{
public:
    explicit JackCapture (juce::File wavFile) : file (std::move (wavFile)) {}

    ~JackCapture()
    {
        if (process.id() > 0)
            stop (10000);   // Process ends it with SIGKILL if it still runs after that
    }

    /** Starts jack_capture and waits until audio is arriving in the file. */
    bool start (int timeoutMs = 15000)
    {
        file.deleteFile();
        timestampFile().deleteFile();
        Process::Options quiet;
        quiet.standardOutput = Process::Output::discard;
        quiet.standardError = Process::Output::discard;
        if (! process.start ({ "jack_capture", "--no-stdin", "-as", "-S", "-b", "16", "-c", "2", "-p", "system:playback_1",
                               "-p", "system:playback_2", file.getFullPathName().toStdString() },
                             quiet))
            return false;

        // Recording once the file holds more than its header and a tenth of a second of audio.
        bool recording = false;
        waitUntil (std::chrono::milliseconds (timeoutMs), [&]
        {
            if (! process.isRunning())
                return true;
            recording = file.getSize() > 44 + 48000 / 10 * 4 && timestampFile().existsAsFile();
            return recording;
        }, std::chrono::milliseconds (20));
        return recording;
    }

    /** SIGINT, then waits for jack_capture to finish the file and end. */
    bool stop (int timeoutMs = 15000)
    {
        if (process.id() <= 0)
            return false;
        process.signal (SIGINT);
        return process.waitForExit (std::chrono::milliseconds (timeoutMs)).has_value();
    }

    struct Recording
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 0;
        double firstSampleTime = 0;   // seconds since 1970 (system clock) of sample 0; 0 if unknown
    };

    /** The finished file; empty audio if it cannot be read. */
    Recording read() const
    {
        Recording recording;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return recording;

        recording.sampleRate = reader->sampleRate;
        recording.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&recording.audio, 0, (int) reader->lengthInSamples, 0, true, true);

        // "<seconds>.<nanoseconds>" on the first line of FILE.tme
        recording.firstSampleTime = timestampFile().loadFileAsString().upToFirstOccurrenceOf ("\n", false, false).trim().getDoubleValue();
        return recording;
    }

private:
    juce::File timestampFile() const { return file.getSiblingFile (file.getFileName() + ".tme"); }

    juce::File file;
    Process process;
};
