#include "BridgeProcess.h"
#include "TempHome.h"
#include "WaitUntil.h"
#include <csignal>

namespace
{
constexpr auto logPollPause = std::chrono::milliseconds (25);
}

BridgeProcess::BridgeProcess (const juce::File& h, std::map<std::string, std::string> extra, std::vector<std::string> args)
    : home (h), environment (std::move (extra)), arguments (std::move (args))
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
    Process::Options options;
    options.setEnvironment["HOME"] = home.getFullPathName().toStdString();
    options.unsetEnvironment.push_back ("XDG_CONFIG_HOME");
    for (const auto& [key, value] : environment)
    {
        if (value == "\x01unset")
        {
            options.setEnvironment.erase (key);
            options.unsetEnvironment.push_back (key);
        }
        else
        {
            options.setEnvironment[key] = value;
        }
    }

    // What the program and its libraries print (JACK, plug-ins) goes to a file in HOME, not the test log.
    options.outputFile = home.getChildFile ("bridge-output.txt").getFullPathName().toStdString();
    options.standardOutput = Process::Output::appendToFile;
    options.standardError = Process::Output::appendToFile;
    std::vector<std::string> argv { executable().getFullPathName().toStdString() };
    argv.insert (argv.end(), arguments.begin(), arguments.end());
    return process.start (argv, options);
}

bool BridgeProcess::isRunning()
{
    return process.isRunning();
}

int BridgeProcess::waitForExit (int timeoutMs)
{
    return process.waitForExit (std::chrono::milliseconds (timeoutMs)).value_or (-1);
}

int BridgeProcess::stop (int signal, int timeoutMs)
{
    process.signal (signal);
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
    return waitUntil (std::chrono::milliseconds (timeoutMs),
                      [&] { return log().substring (fromOffset).contains (text); }, logPollPause);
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
    bool serving = false;
    waitUntil (std::chrono::milliseconds (timeoutMs), [&]
    {
        const auto text = log();
        if (countHeaders (text) > headersBefore || text.length() < before.length())
        {
            const auto thisRun = text.fromLastOccurrenceOf ("Log started", false, false);
            serving = thisRun.contains ("Listening on ws://") || thisRun.contains ("FAILED to listen");
        }
        return serving || ! isRunning();
    }, logPollPause);
    return serving;
}

std::vector<pid_t> BridgeProcess::workers() const
{
    std::vector<pid_t> pids;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so fields count from the last ')'.
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        fields.removeEmptyStrings();
        if (fields.size() > 1 && fields[1].getIntValue() == (int) process.id())
            pids.push_back ((pid_t) entry.getFileName().getIntValue());
    }
    return pids;
}
