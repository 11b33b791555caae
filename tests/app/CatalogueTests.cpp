// The plug-in catalogue, its scan and the catalogue messages, against the real program with real
// plug-ins: Debian's zam effects in /usr/lib/vst3 and our own fixtures in HOME/.vst3.
#include "BridgeFixture.h"
#include <csignal>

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

class Catalogue : public BridgeFixture
{
protected:
    void prepareHome (TempHome& h) override { installFixturePlugins (h); }

    juce::var listNow (WsTestClient& client) { return listPlugins (client); }
};

TEST_F (Catalogue, FirstStartScansReportsProgressSavesTheCatalogueAndTheNextStartReusesIt)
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
    BridgeProcess again (home.path());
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

TEST_F (Catalogue, ScanWhileScanningStartsNothingAndRescanRefillsTheCatalogue)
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

class CatalogueWithCrasher : public Catalogue
{
protected:
    void prepareHome (TempHome& h) override
    {
        Catalogue::prepareHome (h);
        h.installPlugin (juce::File (vb::fixtures::crasherBundle));
    }
};

TEST_F (CatalogueWithCrasher, APluginThatKillsTheScanIsBlacklistedByTheNextScanAndNeverLoadedAgain)
{
    // The first start scans and dies on the crasher.
    ASSERT_EQ (bridge->waitForExit (120000) >= 0, true) << "the crasher did not end the process";
    EXPECT_TRUE (bridge->log().contains ("CRASH!"));
    EXPECT_TRUE (home.dataFolder().getChildFile ("scan-crashed.txt").loadFileAsString().contains ("VB Crasher"));
    EXPECT_FALSE (home.dataFolder().getChildFile ("plugins.xml").existsAsFile());

    // The catalogue is still empty, so the next start scans again and blacklists it.
    bridge = std::make_unique<BridgeProcess> (home.path());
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
