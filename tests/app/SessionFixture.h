#pragma once
#include "BridgeFixture.h"
#include <map>

/*  A running bridge whose catalogue holds our fixture plug-ins (and Debian's zam effects), with helpers
    for the session messages. The first test with a given set of plug-ins in its HOME scans; later ones with
    the same set (in the same test process) reuse that catalogue, moved to their HOME. */
class SessionFixture : public BridgeFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
    }

    void homePrepared (TempHome& h) override
    {
        // Subclasses may install more plug-ins after this class's prepareHome: the set is known only now.
        installed = installedPlugins (h);
        const auto cached = catalogues().find (installed);
        if (cached != catalogues().end())
        {
            h.dataFolder().createDirectory();
            h.dataFolder().getChildFile ("plugins.xml")
                .replaceWithText (cached->second.text.replace (cached->second.home, h.path().getFullPathName()));
        }
    }

    void SetUp() override
    {
        BridgeFixture::SetUp();
        if (catalogues().count (installed) == 0)
        {
            ASSERT_TRUE (bridge->waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000));
            catalogues()[installed] = { home.dataFolder().getChildFile ("plugins.xml").loadFileAsString(),
                                        home.path().getFullPathName() };
        }
        ASSERT_TRUE (client.connect (bridgePort));
    }

    /** A scanned catalogue and the HOME it was scanned in, by the plug-ins installed there. */
    struct Catalogue { juce::String text, home; };
    static std::map<juce::String, Catalogue>& catalogues() { static std::map<juce::String, Catalogue> known; return known; }

    static juce::String installedPlugins (const TempHome& h)
    {
        juce::StringArray names;
        for (const auto& entry : h.vst3Folder().findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (entry.getFileName());
        names.sort (false);
        return names.joinIntoString ("\n");
    }

    static juce::var parse (const WsTestClient::Frame& frame) { return juce::JSON::parse (juce::String (frame.data)); }

    juce::String pluginId (const juce::String& name)
    {
        const auto id = pluginIdIn (client, name);
        if (id.isEmpty())
            ADD_FAILURE() << "no plug-in named " << name;
        return id;
    }

    static std::string request (std::initializer_list<std::pair<const char*, juce::var>> keys) { return WireHelpers::request (keys); }

    /** Sends a load without waiting for its answer. */
    static void sendLoad (WsTestClient& via, const juce::String& sessionId, const juce::String& id, const juce::String& state = {})
    {
        via.sendText (request ({ { "type", "load" }, { "sessionId", sessionId }, { "pluginId", id }, { "state", state } }));
    }
    juce::var load (WsTestClient& via, const juce::String& sessionId, const juce::String& id, const juce::String& state = {})
    {
        sendLoad (via, sessionId, id, state);
        return parse (via.readType ("loaded", 30000));
    }
    juce::var load (const juce::String& sessionId, const juce::String& id, const juce::String& state = {})
    {
        return load (client, sessionId, id, state);
    }

    juce::var ask (const char* type, const juce::String& sessionId, const std::string& replyType)
    {
        client.sendText (request ({ { "type", type }, { "sessionId", sessionId } }));
        return parse (client.readType (replyType, 10000));
    }

    WsTestClient client;
    juce::String installed;   // the plug-ins in this test's HOME (installedPlugins)
};
