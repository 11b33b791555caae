#pragma once
#include <juce_core/juce_core.h>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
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
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            for (int i = 0; i < 200 && ::waitpid (pid, nullptr, WNOHANG) == 0; ++i)
                juce::Thread::sleep (10);
            if (::waitpid (pid, nullptr, WNOHANG) == 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }
    }

private:
    JackServer() = default;

    /** Runs one of JACK's command-line tools; its standard output, or empty if it failed. */
    static juce::String run (const juce::StringArray& args)
    {
        juce::ChildProcess tool;
        if (! tool.start (args, juce::ChildProcess::wantStdOut))
            return {};
        const auto text = tool.readAllProcessOutput();
        tool.waitForProcessToFinish (5000);
        return tool.getExitCode() == 0 ? text : juce::String();
    }

    bool answers() const { return std::getenv ("JACK_DEFAULT_SERVER") != nullptr && listPorts().contains ("system:playback_1"); }

    bool startOwn (juce::String& problem)
    {
        if (pid > 0)
        {
            problem = "the JACK server started for the tests stopped answering";
            return false;
        }

        const auto serverName = "vb-test-" + juce::String ((int) ::getpid()) + "-" + juce::String (juce::Random().nextInt (1000000));
        ::setenv ("JACK_DEFAULT_SERVER", serverName.toRawUTF8(), 1);

        const std::string nameArg = serverName.toStdString();
        const auto parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit (1);
            ::freopen ("/dev/null", "w", stdout);
            ::freopen ("/dev/null", "w", stderr);
            ::execlp ("jackd", "jackd", "-n", nameArg.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024",
                      (char*) nullptr);
            ::_exit (127);
        }
        if (pid < 0)
        {
            problem = "could not fork for jackd";
            return false;
        }

        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                problem = "jackd ended at once (status " + juce::String (status) + "); is jackd2 installed (scripts/install-deps.sh --tests)?";
                return false;
            }
            if (answers())
                return true;
            juce::Thread::sleep (50);
        }
        problem = "jackd started but did not answer jack_lsp within 10 s";
        return false;
    }

    pid_t pid = -1;
};
