#pragma once
#include "Process.h"
#include "WaitUntil.h"
#include <juce_core/juce_core.h>
#include <cstdlib>

/*  The JACK server the tests listen to the program's audio through: the one scripts/with-stack.sh starts
    for each test stack (scripts/jack-dummy.sh: dummy driver, 48 kHz, 1024-frame periods) and names in
    JACK_DEFAULT_SERVER. The tests never start one of their own.

    Test thread only. Header-only, like the rest of the JACK helpers.
*/
class JackServer
{
public:
    /** True when a server answers under JACK_DEFAULT_SERVER (within 10 s: a busy machine can keep it
        from answering the first time); otherwise says why not. */
    static bool ensureRunning (juce::String& problem)
    {
        if (std::getenv ("JACK_DEFAULT_SERVER") != nullptr
            && waitUntil (std::chrono::seconds (10), [] { return listPorts().contains ("system:playback_1"); },
                          std::chrono::milliseconds (250)))
            return true;
        problem = "no JACK server answers under JACK_DEFAULT_SERVER (\"" + name()
                + "\"): run the tests under scripts/with-stack.sh, which starts one";
        return false;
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

    /** Connects an output port to an input port (jack_connect), or with connected false disconnects them
        (jack_disconnect); true when the tool says it did. */
    static bool setConnected (const juce::String& source, const juce::String& destination, bool connected)
    {
        return tool ({ connected ? "jack_connect" : "jack_disconnect", source, destination }).exitCode() == 0;
    }

    /** The ports connected to a port, as jack_lsp -c lists them. */
    static juce::StringArray connectionsOf (const juce::String& port)
    {
        juce::StringArray connected;
        const auto lines = juce::StringArray::fromLines (listPorts ("-c"));
        for (int i = lines.indexOf (port) + 1; i > 0 && i < lines.size() && lines[i].startsWithChar (' '); ++i)
            connected.add (lines[i].trim());
        return connected;
    }

private:
    /** Runs one of JACK's command-line tools; its standard output, or empty if it failed. */
    static juce::String run (const juce::StringArray& args)
    {
        const auto result = tool (args);
        return result.exitCode() == 0 ? juce::String::fromUTF8 (result.output.data(), (int) result.output.size()) : juce::String();
    }

    static Process::Result tool (const juce::StringArray& args)
    {
        std::vector<std::string> argv;
        for (const auto& arg : args)
            argv.push_back (arg.toStdString());
        Process::Options options;
        options.standardError = Process::Output::discard;
        return Process::run (argv, std::chrono::seconds (30), options);
    }
};
