// The plug-in catalogue, its scan and the catalogue messages, against the real program with real
// plug-ins: Debian's zam effects in /usr/lib/vst3 and our own fixtures in HOME/.vst3. The scan runs in
// the bridge's own process (VB_PLUGINS_IN_PROCESS=1) or each file in a scan worker of its own (=0); the
// catalogue is the same either way, and only a plug-in that crashes or hangs its scan tells them apart.
#include "BridgeFixture.h"
#include <csignal>
#include <sys/wait.h>

namespace
{
juce::var parse (const WsTestClient::Frame& frame) { return juce::JSON::parse (juce::String (frame.data)); }

juce::var findPlugin (const juce::var& pluginsMessage, const juce::String& name)
{
    if (auto* list = pluginsMessage["plugins"].getArray())
        for (const auto& entry : *list)
            if (entry["name"].toString() == name)
                return entry;
    return {};
}

int pluginCount (const juce::var& pluginsMessage)
{
    auto* list = pluginsMessage["plugins"].getArray();
    return list != nullptr ? list->size() : -1;
}

const juce::String scanFinished = juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 ");
const juce::String scanningForPlugins = juce::String::fromUTF8 ("Scanning for plugins\xe2\x80\xa6");
const juce::String rescanningAll = juce::String::fromUTF8 ("Rescanning all plugins\xe2\x80\xa6");
}

class Catalogue : public BridgeFixture, public ::testing::WithParamInterface<const char*>
{
protected:
    void prepareHome (TempHome& h) override { installFixturePlugins (h); }
    std::map<std::string, std::string> environment() override { return { { "VB_PLUGINS_IN_PROCESS", GetParam() } }; }

    juce::var listNow (WsTestClient& client) { return listPlugins (client); }
};

TEST_P (Catalogue, FirstStartScansReportsProgressSavesTheCatalogueAndTheNextStartReusesIt)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000));

    const auto log = bridge->log();
    EXPECT_TRUE (log.contains (scanningForPlugins));
    EXPECT_LT (log.indexOf (scanningForPlugins), log.indexOf (scanFinished));
    EXPECT_TRUE (home.dataFolder().getChildFile ("plugins.xml").existsAsFile());

    // A broadcast per file, each naming the file being scanned as it went out (on a busy machine the scan
    // may be further on by then, so not every file is named); the last one came after the scan, with the
    // full list. The scan starts with the program, so the first file's broadcast may
    // come before this client is there.
    juce::StringArray bundles;
    for (const auto& folder : { juce::File ("/usr/lib/vst3"), home.vst3Folder() })
        for (const auto& bundle : folder.findChildFiles (juce::File::findDirectories, false, "*.vst3"))
            bundles.add (bundle.getFullPathName());
    juce::StringArray namedFiles;
    int broadcasts = 0;
    juce::var last;
    for (;;)
    {
        const auto frame = client.readType ("plugins", 3000);
        if (! frame.isText())
            break;
        last = parse (frame);
        ++broadcasts;
        if ((bool) last["scanning"] && last["scanningFile"].toString().isNotEmpty())
            namedFiles.addIfNotAlreadyThere (last["scanningFile"].toString());
    }
    EXPECT_GE (bundles.size(), 15);
    EXPECT_GE (broadcasts, bundles.size());   // one per file (the first perhaps missed) and the last
    EXPECT_FALSE (namedFiles.isEmpty());
    for (const auto& named : namedFiles)
        EXPECT_TRUE (bundles.contains (named)) << named;
    ASSERT_FALSE ((bool) last["scanning"]);
    EXPECT_EQ (last["scanningFile"].toString(), "");

    const auto listed = listNow (client);
    const auto count = pluginCount (listed);
    EXPECT_TRUE (log.contains (scanFinished + juce::String (count) + " plugins known")) << count;
    EXPECT_GE (count, 20);

    struct Expected { const char* name; const char* vendor; bool instrument; };
    for (const auto& e : { Expected { "VB Test Synth", "Vellumark Fixtures", true },
                           Expected { "VB Test Delay", "Vellumark Fixtures", false },
                           Expected { "VB Fragile Synth", "Spectrasonics Fixture", true },
                           Expected { "ZamComp", "Damien Zammit", false } })
    {
        const auto entry = findPlugin (listed, e.name);
        ASSERT_TRUE (entry.isObject()) << e.name;
        EXPECT_EQ (entry["vendor"].toString(), e.vendor);
        EXPECT_EQ ((bool) entry["isInstrument"], e.instrument) << e.name;
        EXPECT_EQ (entry["format"].toString(), "VST3");
        EXPECT_TRUE (entry["id"].toString().startsWith ("VST3-" + juce::String (e.name))) << entry["id"].toString();
        EXPECT_TRUE (entry["file"].toString().endsWith (".vst3"));
    }

    // A second start finds the saved catalogue and does not scan.
    client.close();
    bridge.reset();
    BridgeProcess again (home.path(), environment());
    ASSERT_TRUE (again.startAndWaitUntilServing());
    WsTestClient second;
    ASSERT_TRUE (second.connect (bridgePort));
    second.sendText (R"({"type":"list"})");
    const auto relisted = parse (second.readType ("plugins"));
    EXPECT_EQ (juce::JSON::toString (relisted["plugins"]), juce::JSON::toString (listed["plugins"]));
    EXPECT_FALSE ((bool) relisted["scanning"]);
    juce::Thread::sleep (500);
    EXPECT_FALSE (again.log().fromLastOccurrenceOf ("Log started", false, false).contains ("Scanning"));
}

TEST_P (Catalogue, ScanWhileScanningStartsNothingAndRescanRefillsTheCatalogue)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    ASSERT_TRUE (client.sendText (R"({"type":"scan"})"));
    EXPECT_EQ (client.readType ("scanStarted").data, R"({"type": "scanStarted"})");
    ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000));
    EXPECT_EQ (countInLog ("Scanning for plugins"), 1) << "a scan request during a scan starts nothing";
    const auto before = listNow (client);

    // An incremental scan finds nothing new.
    ASSERT_TRUE (client.sendText (R"({"type":"scan","rescan":false})"));
    EXPECT_TRUE (client.readType ("scanStarted").isText());
    ASSERT_TRUE (waitForCount (scanFinished, 2, 120000));
    EXPECT_EQ (pluginCount (listNow (client)), pluginCount (before));

    // "rescan": 1 converts to true: everything is cleared, then scanned again.
    ASSERT_TRUE (client.sendText (R"({"type":"scan","rescan":1})"));
    EXPECT_TRUE (client.readType ("scanStarted").isText());
    ASSERT_TRUE (waitForCount (scanFinished, 3, 120000));
    EXPECT_EQ (countInLog (rescanningAll), 1);
    EXPECT_EQ (pluginCount (listNow (client)), pluginCount (before));
}

INSTANTIATE_TEST_SUITE_P (Scan, Catalogue, ::testing::Values ("1", "0"),
                          [] (const auto& info) { return std::string (info.param) == "1" ? "InProcess" : "InScanWorkers"; });

// In the bridge's own process a plug-in that crashes its scan takes the bridge with it.
class CatalogueWithCrasher : public BridgeFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
        h.installPlugin (juce::File (vb::fixtures::crasherBundle));
    }
    std::map<std::string, std::string> environment() override { return { { "VB_PLUGINS_IN_PROCESS", "1" } }; }
};

TEST_F (CatalogueWithCrasher, APluginThatKillsTheScanIsBlacklistedByTheNextScanAndNeverLoadedAgain)
{
    // The first start scans and dies on the crasher.
    ASSERT_EQ (bridge->waitForExit (120000) >= 0, true) << "the crasher did not end the process";
    EXPECT_TRUE (bridge->log().contains ("CRASH!"));
    EXPECT_TRUE (home.dataFolder().getChildFile ("scan-crashed.txt").loadFileAsString().contains ("VB Crasher"));
    EXPECT_FALSE (home.dataFolder().getChildFile ("plugins.xml").existsAsFile());

    // The catalogue is still empty, so the next start scans again and blacklists it.
    bridge = std::make_unique<BridgeProcess> (home.path(), environment());
    ASSERT_TRUE (bridge->startAndWaitUntilServing());
    ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000));
    const auto saved = home.dataFolder().getChildFile ("plugins.xml").loadFileAsString();
    EXPECT_TRUE (saved.contains ("BLACKLISTED")) << saved;
    EXPECT_TRUE (saved.contains ("VB Crasher.vst3"));

    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    client.sendText (R"({"type":"list"})");
    const auto listed = parse (client.readType ("plugins"));
    EXPECT_TRUE (findPlugin (listed, "VB Test Synth").isObject());

    // A full rescan keeps it out and survives.
    client.sendText (R"({"type":"scan","rescan":true})");
    ASSERT_TRUE (waitForCount (scanFinished, 2, 120000));
    EXPECT_TRUE (bridge->isRunning());
    EXPECT_TRUE (home.dataFolder().getChildFile ("plugins.xml").loadFileAsString().contains ("BLACKLISTED"));
}

namespace
{
const juce::String crashedWith = "crashed (signal 11 (SIGSEGV)): left out, and blacklisted from the next scan on";
constexpr int hostileScanLimitMs = 10000;
const juce::String skippedThisTime = "gave no answer within " + juce::String (hostileScanLimitMs / 1000.0, 1) + " s: skipped this time";
}

/*  Each file scanned in a worker process of its own, with plug-ins that crash or hang their scan: the bare
    crasher, VB Hostile Cue armed to crash as its module loads, and VB Slow Scan, whose module takes ten
    minutes to load, against a limit of 10 s (ZamVerb's own scan takes over 2 s of processor time, so a
    shorter limit cut it off on a busy machine). */
class CatalogueWithHostileScans : public BridgeFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
        h.installPlugin (juce::File (vb::fixtures::crasherBundle));
        h.installPlugin (juce::File (vb::fixtures::hostileCueBundle));
        h.installPlugin (juce::File (vb::fixtures::slowScanBundle));
        ASSERT_TRUE (armFile().replaceWithText ("crashAtModuleLoad"));
    }

    std::map<std::string, std::string> environment() override
    {
        return { { "VB_PLUGINS_IN_PROCESS", "0" },
                 { "VB_SCAN_TIMEOUT_MS", std::to_string (scanLimitMs) },
                 { "VB_SLOW_SCAN_MS", "600000" },
                 { "VB_HOSTILE_ARM_FILE", armFile().getFullPathName().toStdString() } };
    }

    juce::File armFile() const { return home.path().getChildFile ("hostile-cue"); }
    juce::File bundle (const char* name) const { return home.vst3Folder().getChildFile (juce::String (name) + ".vst3"); }
    juce::String pedal() const { return home.dataFolder().getChildFile ("scan-crashed.txt").loadFileAsString(); }
    juce::String savedCatalogue() const { return home.dataFolder().getChildFile ("plugins.xml").loadFileAsString(); }

    int scanLimitMs = hostileScanLimitMs;
};

TEST_F (CatalogueWithHostileScans, AFileWhoseScanCrashesOrHangsIsLeftOutAndTheBridgeCataloguesTheRest)
{
    ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000)) << bridge->log();
    EXPECT_TRUE (bridge->isRunning());
    EXPECT_TRUE (bridge->workers().empty()) << "a scan worker outlived the scan";

    // Each misfortune is logged once with its file; the crashed files wait in the pedal file exactly as a
    // scan that died leaves them, and the one that ran out of time does not.
    const auto crasher = bundle ("VB Crasher").getFullPathName();
    const auto cue = bundle ("VB Hostile Cue").getFullPathName();
    const auto slow = bundle ("VB Slow Scan").getFullPathName();
    EXPECT_EQ (countInLog ("Scan of " + crasher + " " + crashedWith), 1) << bridge->log();
    EXPECT_EQ (countInLog ("Scan of " + cue + " " + crashedWith), 1) << bridge->log();
    EXPECT_EQ (countInLog ("Scan of " + slow + " " + skippedThisTime), 1) << bridge->log();
    juce::StringArray pedalLines;
    pedalLines.addLines (pedal());
    pedalLines.removeEmptyStrings();
    pedalLines.sort (false);
    EXPECT_EQ (pedalLines.joinIntoString ("|"), crasher + "|" + cue);

    // Every other plug-in file is catalogued, and saved without a blacklist yet.
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    const auto listed = listPlugins (client);
    juce::StringArray cataloguedFiles;
    for (const auto& entry : *listed["plugins"].getArray())
        cataloguedFiles.addIfNotAlreadyThere (entry["file"].toString());
    int others = 0;
    for (const auto& folder : { juce::File ("/usr/lib/vst3"), home.vst3Folder() })
        for (const auto& file : folder.findChildFiles (juce::File::findDirectories, false, "*.vst3"))
        {
            const auto path = file.getFullPathName();
            const bool hostile = path == crasher || path == cue || path == slow;
            EXPECT_EQ (cataloguedFiles.contains (path), ! hostile) << path;
            others += hostile ? 0 : 1;
        }
    EXPECT_EQ (cataloguedFiles.size(), others);
    EXPECT_TRUE (countInLog (scanFinished + juce::String (pluginCount (listed)) + " plugins known") == 1);
    EXPECT_FALSE (savedCatalogue().contains ("BLACKLISTED")) << savedCatalogue();

    // The next scan blacklists the crashed files without scanning them again and saves them so; the file
    // that hung is tried again.
    client.sendText (R"({"type":"scan"})");
    ASSERT_TRUE (waitForCount (scanFinished, 2, 120000));
    EXPECT_EQ (countInLog (crashedWith), 2);
    EXPECT_EQ (countInLog ("Scan of " + slow + " " + skippedThisTime), 2);
    EXPECT_TRUE (savedCatalogue().contains ("<BLACKLISTED id=\"" + crasher + "\"/>")) << savedCatalogue();
    EXPECT_TRUE (savedCatalogue().contains ("<BLACKLISTED id=\"" + cue + "\"/>")) << savedCatalogue();
    EXPECT_FALSE (savedCatalogue().contains (slow)) << savedCatalogue();
    EXPECT_TRUE (bridge->isRunning());

    // Once it loads in time it is catalogued; the blacklisted files stay out, even in a full rescan.
    client.close();
    const auto before = bridge->log().length();   // the log file goes on from run to run
    bridge = std::make_unique<BridgeProcess> (home.path(), std::map<std::string, std::string> {
        { "VB_PLUGINS_IN_PROCESS", "0" }, { "VB_SLOW_SCAN_MS", "0" },
        { "VB_HOSTILE_ARM_FILE", armFile().getFullPathName().toStdString() } });
    ASSERT_TRUE (bridge->startAndWaitUntilServing());
    WsTestClient again;
    ASSERT_TRUE (again.connect (bridgePort));
    again.sendText (R"({"type":"scan","rescan":true})");
    ASSERT_TRUE (bridge->waitForLog (scanFinished, 120000, before));
    EXPECT_TRUE (findPlugin (listPlugins (again), "VB Slow Scan").isObject());
    EXPECT_FALSE (findPlugin (listPlugins (again), "VB Hostile Cue").isObject());
    EXPECT_FALSE (bridge->log().substring (before).contains ("Scan of ")) << bridge->log().substring (before);
    EXPECT_TRUE (savedCatalogue().contains ("<BLACKLISTED id=\"" + cue + "\"/>"));
}

// A quit while a scan worker hangs ends the worker and does not wait for it.
class CatalogueWithHungScan : public CatalogueWithHostileScans
{
protected:
    void SetUp() override
    {
        scanLimitMs = 600000;
        CatalogueWithHostileScans::SetUp();
    }
};

TEST_F (CatalogueWithHungScan, QuitDuringAHungScanEndsItsWorkerAndExitsAtOnce)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (bridgePort));
    const auto slow = bundle ("VB Slow Scan").getFullPathName();
    juce::String scanningFile;
    ASSERT_TRUE (waitUntil (std::chrono::seconds (60), [&]
    {
        client.sendText (R"({"type":"list"})");
        scanningFile = parse (client.readType ("plugins", 2000))["scanningFile"].toString();
        return scanningFile == slow;
    }, std::chrono::milliseconds (100))) << scanningFile << "\n" << bridge->log();
    juce::Thread::sleep (500);
    const auto workers = bridge->workers();   // the hung one, and the one started for the next file
    ASSERT_FALSE (workers.empty());

    const auto started = juce::Time::getMillisecondCounter();
    const auto status = bridge->stop (SIGTERM, 30000);
    ASSERT_NE (status, -1) << "did not quit";
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    for (const auto worker : workers)
        EXPECT_EQ (::kill (worker, 0), -1) << "a scan worker lives on";
    EXPECT_FALSE (pedal().contains (slow));
}
