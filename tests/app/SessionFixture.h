#pragma once
#include "BridgeFixture.h"

/*  A running bridge whose catalogue holds our fixture plug-ins (and Debian's zam effects), with helpers
    for the session messages. The first test scans; later ones reuse that catalogue, moved to their HOME. */
class SessionFixture : public BridgeFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        installFixturePlugins (h);
        if (cachedCatalogue().isNotEmpty())
        {
            h.dataFolder().createDirectory();
            h.dataFolder().getChildFile ("plugins.xml")
                .replaceWithText (cachedCatalogue().replace (cachedHome(), h.path().getFullPathName()));
        }
    }

    void SetUp() override
    {
        BridgeFixture::SetUp();
        if (cachedCatalogue().isEmpty())
        {
            ASSERT_TRUE (bridge->waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 120000));
            cachedCatalogue() = home.dataFolder().getChildFile ("plugins.xml").loadFileAsString();
            cachedHome() = home.path().getFullPathName();
        }
        ASSERT_TRUE (client.connect (bridgePort));
    }

    static juce::String& cachedCatalogue() { static juce::String text; return text; }
    static juce::String& cachedHome()      { static juce::String path; return path; }

    static juce::var parse (const WsTestClient::Frame& frame) { return juce::JSON::parse (juce::String (frame.data)); }

    juce::String pluginId (const juce::String& name)
    {
        const auto id = pluginIdIn (client, name);
        if (id.isEmpty())
            ADD_FAILURE() << "no plug-in named " << name;
        return id;
    }

    static std::string request (std::initializer_list<std::pair<const char*, juce::var>> keys) { return WireHelpers::request (keys); }

    juce::var load (WsTestClient& via, const juce::String& sessionId, const juce::String& id, const juce::String& state = {})
    {
        via.sendText (request ({ { "type", "load" }, { "sessionId", sessionId }, { "pluginId", id }, { "state", state } }));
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
};
