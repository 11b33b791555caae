// Catalogue benchmarks against the real program:
//  1. "list" with a catalogue of 1000 entries, as round trips over the socket, against "hello" round
//     trips on the same connection (list / hello ratio);
//  2. the start-up scan of the VST3 folders (Debian's zam effects in /usr/lib/vst3) as the bridge runs it,
//     against a bare JUCE scan of the same folders in this process (bridge / bare ratio);
//  3. the start-up scan of the tests' folders (the zam effects and our fixtures in HOME/.vst3) with each
//     file scanned in a scan worker of its own, against the same scan in the bridge's process (median of
//     three fresh bridges each; workers / in-process ratio).
// Run: build/bench/catalogue_bench   (the real program must not be running; needs DISPLAY or runs headless)
#include "BridgeProcess.h"
#include "TempHome.h"
#include "WsTestClient.h"
#include <juce_audio_processors/juce_audio_processors.h>
#include <algorithm>
#include <csignal>
#include <iostream>

namespace
{
double msSince (double start) { return juce::Time::getMillisecondCounterHiRes() - start; }

void writeLargeCatalogue (const juce::File& file, int entries)
{
    juce::KnownPluginList list;
    for (int i = 0; i < entries; ++i)
    {
        juce::PluginDescription d;
        d.name = "Bench Plugin " + juce::String (i);
        d.manufacturerName = "Bench Vendor " + juce::String (i % 37);
        d.version = "1.0." + juce::String (i);
        d.pluginFormatName = "VST3";
        d.category = "Fx";
        d.isInstrument = (i % 3) == 0;
        d.fileOrIdentifier = "/opt/bench/vst3/Bench Plugin " + juce::String (i) + ".vst3";
        d.uniqueId = d.deprecatedUid = 1000 + i;
        d.numInputChannels = d.numOutputChannels = 2;
        list.addType (d);
    }
    file.getParentDirectory().createDirectory();
    list.createXml()->writeTo (file);
}

double averageRoundTripMs (WsTestClient& client, const std::string& request, const std::string& replyType, int rounds)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < rounds; ++i)
    {
        client.sendText (request);
        if (! client.readType (replyType, 10000).isText())
            return -1;
    }
    return msSince (start) / rounds;
}

void benchList()
{
    TempHome home;
    writeLargeCatalogue (home.dataFolder().getChildFile ("plugins.xml"), 1000);
    BridgeProcess bridge (home.path());
    if (! bridge.startAndWaitUntilServing())
        return void (std::cout << "list: the bridge did not start\n");

    WsTestClient client;
    client.connect (41890);
    averageRoundTripMs (client, R"({"type":"list"})", "plugins", 5); // warm up
    const auto hello = averageRoundTripMs (client, R"({"type":"hello"})", "hello", 200);
    const auto list = averageRoundTripMs (client, R"({"type":"list"})", "plugins", 50);
    client.sendText (R"({"type":"list"})");
    const auto bytes = client.readType ("plugins").data.size();
    std::cout << "list of 1000 plugins: " << list << " ms per round trip (" << bytes << " bytes); hello: " << hello
              << " ms; ratio list/hello: " << (list / hello) << "\n";
}

void benchScan()
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::KnownPluginList bare;
    const auto pedal = juce::File::createTempFile ("pedal");
    const auto bareStart = juce::Time::getMillisecondCounterHiRes();
    juce::PluginDirectoryScanner scanner (bare, format, format.getDefaultLocationsToSearch(), true, pedal, true);
    juce::String name;
    while (scanner.scanNextFile (true, name)) {}
    const auto bareMs = msSince (bareStart);
    pedal.deleteFile();

    TempHome home;
    BridgeProcess bridge (home.path());
    const auto start = juce::Time::getMillisecondCounterHiRes();
    if (! bridge.startAndWaitUntilServing() || ! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 300000))
        return void (std::cout << "scan: the bridge did not finish its scan\n");
    const auto bridgeMs = msSince (start);

    std::cout << "scan of the VST3 folders (" << bare.getNumTypes() << " plugins): bridge start-up to \"Scan finished\" "
              << bridgeMs << " ms; bare JUCE scan " << bareMs << " ms; ratio bridge/bare: " << (bridgeMs / bareMs) << "\n";
}

/** Start-up to "Scan finished" of a fresh bridge with our fixtures, in the given plug-in mode; -1 if it failed. */
double scanOfTestFoldersMs (const char* inProcess)
{
    TempHome home;
    home.installFixturePlugins();
    BridgeProcess bridge (home.path(), { { "VB_PLUGINS_IN_PROCESS", inProcess } });
    const auto start = juce::Time::getMillisecondCounterHiRes();
    if (! bridge.startAndWaitUntilServing() || ! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 300000))
        return -1;
    return msSince (start);
}

double medianScanMs (const char* inProcess)
{
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back (scanOfTestFoldersMs (inProcess));
    std::sort (runs.begin(), runs.end());
    return runs[1];
}

void benchScanModes()
{
    const auto inProcess = medianScanMs ("1");
    const auto workers = medianScanMs ("0");
    if (inProcess <= 0 || workers <= 0)
        return void (std::cout << "scan modes: a bridge did not finish its scan\n");
    std::cout << "scan of the test folders, start-up to \"Scan finished\" (median of 3): in the bridge's process "
              << inProcess << " ms; a scan worker per file " << workers << " ms; ratio workers/in-process: "
              << (workers / inProcess) << "\n";
}
}

int main()
{
    benchList();
    benchScan();
    benchScanModes();
    return 0;
}
