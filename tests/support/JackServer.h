#pragma once
#include "Process.h"
#include "WaitUntil.h"
#include <juce_core/juce_core.h>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

/*  A JACK server for the tests that listen to the program's audio.

    scripts/test.sh starts one (dummy driver, 48 kHz, 1024-frame periods) and exports its name in
    JACK_DEFAULT_SERVER. When a test binary runs on its own and no server answers under that name,
    ensureRunning() starts the same kind of server under a fresh name and exports the name into this
    process's environment, so every child started afterwards (the bridge, jack_capture, jack_lsp) finds
    it. A server started here ends with the test process (and with it if it dies: the server gets
    SIGTERM when its parent goes).

    Test thread only. Header-only, like the rest of the JACK helpers.
*/
class JackServer
{
public:
    /** True once a server answers under JACK_DEFAULT_SERVER; starts one if none does. */
    static bool ensureRunning (juce::String& problem)
    {
        static JackServer instance;
        if (instance.answers())
            return true;
        return instance.startOwn (problem);
    }

    static juce::String name()
    {
        const char* value = std::getenv ("JACK_DEFAULT_SERVER");
        return value != nullptr ? juce::String (value) : juce::String ("default");
    }

    /** Output of jack_lsp with the given options against the current server; empty if it does not answer. */
    static juce::String listPorts (const juce::String& options = {})
    {
        juce::StringArray args { "jack_lsp" };
        if (options.isNotEmpty())
            args.add (options);
        return run (args);
    }

    /** The server's period in frames (jack_bufsize), 0 if it does not answer. */
    static int bufferSize() { return run ({ "jack_bufsize" }).getIntValue(); }

    /** Changes the server's period for every client at once, as a user can while the program plays. */
    static bool setBufferSize (int frames)
    {
        run ({ "jack_bufsize", juce::String (frames) });
        return bufferSize() == frames;
    }

    ~JackServer()
    {
        if (server.signal (SIGTERM))
            server.waitForExit (std::chrono::milliseconds (2000));   // Process ends it with SIGKILL after that
    }

private:
    JackServer() = default;

    /** Runs one of JACK's command-line tools; its standard output, or empty if it failed. */
    static juce::String run (const juce::StringArray& args)
    {
        std::vector<std::string> argv;
        for (const auto& arg : args)
            argv.push_back (arg.toStdString());
        Process::Options options;
        options.standardError = Process::Output::discard;
        const auto result = Process::run (argv, std::chrono::seconds (30), options);
        return result.exitCode() == 0 ? juce::String::fromUTF8 (result.output.data(), (int) result.output.size()) : juce::String();
    }

    bool answers() const { return std::getenv ("JACK_DEFAULT_SERVER") != nullptr && listPorts().contains ("system:playback_1"); }

    bool startOwn (juce::String& problem)
    {
        if (server.id() > 0)
        {
            problem = "the JACK server started for the tests stopped answering";
            return false;
        }

        const auto serverName = "vb-test-" + juce::String ((int) ::getpid()) + "-" + juce::String (juce::Random().nextInt (1000000));
        ::setenv ("JACK_DEFAULT_SERVER", serverName.toRawUTF8(), 1);

        Process::Options options;
        options.standardOutput = Process::Output::discard;
        options.standardError = Process::Output::discard;
        options.parentDeathSignal = SIGTERM;
        if (! server.start ({ "jackd", "-n", serverName.toStdString(), "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024" },
                            options))
        {
            problem = "could not fork for jackd";
            return false;
        }

        bool answering = false;
        waitUntil (std::chrono::milliseconds (10000), [&]
        {
            if (! server.isRunning())
                return true;
            answering = answers();
            return answering;
        }, std::chrono::milliseconds (50));
        if (answering)
            return true;
        if (! server.isRunning())
        {
            const auto status = server.waitForExit (std::chrono::milliseconds (0));
            problem = "jackd ended at once (status " + juce::String (status.value_or (-1)) + "); is jackd2 installed (scripts/install-deps.sh --tests)?";
            return false;
        }
        problem = "jackd started but did not answer jack_lsp within 10 s";
        return false;
    }

    Process server;
};
