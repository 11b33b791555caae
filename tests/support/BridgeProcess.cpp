#include "BridgeProcess.h"
#include "TempHome.h"
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

BridgeProcess::BridgeProcess (const juce::File& h, std::map<std::string, std::string> extra)
    : home (h), environment (std::move (extra))
{
}

BridgeProcess::~BridgeProcess()
{
    if (isRunning() && stop (SIGTERM, 20000) < 0)
        stop (SIGKILL, 5000);
}

juce::File BridgeProcess::executable()
{
    return juce::File (VB_APP_PATH);
}

bool BridgeProcess::start()
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        std::string entry (*e);
        const auto equals = entry.find ('=');
        if (equals != std::string::npos)
            env[entry.substr (0, equals)] = entry.substr (equals + 1);
    }
    env["HOME"] = home.getFullPathName().toStdString();
    env.erase ("XDG_CONFIG_HOME");
    for (const auto& [key, value] : environment)
        env[key] = value;

    std::vector<std::string> entries;
    for (const auto& [key, value] : env)
        if (value != "\x01unset")
            entries.push_back (key + "=" + value);

    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    const auto path = executable().getFullPathName().toStdString();
    const auto output = home.getChildFile ("bridge-output.txt").getFullPathName().toStdString();
    pid = ::fork();
    if (pid == 0)
    {
        // What the program and its libraries print (JACK, plug-ins) goes to a file in HOME, not the test log.
        const int fd = ::open (output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0)
        {
            ::dup2 (fd, 1);
            ::dup2 (fd, 2);
            ::close (fd);
        }
        char* argv[] = { const_cast<char*> (path.c_str()), nullptr };
        ::execve (path.c_str(), argv, envp.data());
        ::_exit (127);
    }
    return pid > 0;
}

bool BridgeProcess::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    const auto result = ::waitpid (pid, &status, WNOHANG);
    if (result == pid)
    {
        exitStatus = status;
        pid = -1;
        return false;
    }
    return result == 0;
}

int BridgeProcess::waitForExit (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (isRunning())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return -1;
        juce::Thread::sleep (20);
    }
    return exitStatus;
}

int BridgeProcess::stop (int signal, int timeoutMs)
{
    if (! isRunning())
        return exitStatus;
    ::kill (pid, signal);
    return waitForExit (timeoutMs);
}

juce::String BridgeProcess::log() const
{
    // JUCE's logger ends lines with CR LF on every system; the tests read plain LF lines.
    juce::MemoryBlock data;
    home.getChildFile (".config/Vellumark Bridge/bridge.log").loadFileAsData (data);
    std::string text;
    text.reserve (data.getSize());
    for (size_t i = 0; i < data.getSize(); ++i)
        if (data[i] != '\r')
            text += data[i];
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

bool BridgeProcess::waitForLog (const juce::String& text, int timeoutMs, int fromOffset) const
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        if (log().substring (fromOffset).contains (text))
            return true;
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (25);
    }
}

bool BridgeProcess::startAndWaitUntilServing (int timeoutMs)
{
    // A log kept from earlier runs says nothing about this one: wait for this run's header (the program
    // may also cut an oversized old log at start), then look at what follows the last header only.
    const auto countHeaders = [] (const juce::String& text)
    {
        int count = 0;
        for (int i = text.indexOf ("Log started"); i >= 0; i = text.indexOf (i + 1, "Log started"))
            ++count;
        return count;
    };
    const auto before = log();
    const auto headersBefore = countHeaders (before);

    if (! start())
        return false;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto text = log();
        if (countHeaders (text) > headersBefore || text.length() < before.length())
        {
            const auto thisRun = text.fromLastOccurrenceOf ("Log started", false, false);
            if (thisRun.contains ("Listening on ws://") || thisRun.contains ("FAILED to listen"))
                return true;
        }
        if (juce::Time::getMillisecondCounter() > deadline || ! isRunning())
            return false;
        juce::Thread::sleep (25);
    }
}
