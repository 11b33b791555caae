#pragma once
#include "BridgeProcess.h"
#include "FixturePaths.h"
#include "TempHome.h"
#include "WaitUntil.h"
#include "WireHelpers.h"
#include "WsTestClient.h"
#include <gtest/gtest.h>

/*  A running bridge in a fresh HOME, for tests that talk to it over the socket. */
class BridgeFixture : public ::testing::Test
{
protected:
    static constexpr int bridgePort = 41890;

    void SetUp() override
    {
        makeHome (home);
        bridge = std::make_unique<BridgeProcess> (home.path(), environment());
        ASSERT_TRUE (bridge->startAndWaitUntilServing());
        ASSERT_TRUE (bridge->log().contains ("Listening on ws://")) << bridge->log();
    }

    void TearDown() override { bridge.reset(); }

    virtual void prepareHome (TempHome&) {}
    /** After every prepareHome along the fixture's line has run, before the bridge starts. */
    virtual void homePrepared (TempHome&) {}
    /** A HOME ready for a bridge of this fixture: both steps above. */
    void makeHome (TempHome& h) { prepareHome (h); homePrepared (h); }
    virtual std::map<std::string, std::string> environment() { return {}; }

    int countInLog (const juce::String& text) const
    {
        const auto log = bridge->log();
        int count = 0;
        for (int i = log.indexOf (text); i >= 0; i = log.indexOf (i + 1, text))
            ++count;
        return count;
    }

    bool waitForCount (const juce::String& text, int expected, int timeoutMs = 5000) const
    {
        return waitUntil (std::chrono::milliseconds (timeoutMs), [&] { return countInLog (text) == expected; },
                          std::chrono::milliseconds (20));
    }

public:
    /** Our instrument, effect, fragile-engine, note meter and play head probe fixtures, linked into
        HOME/.vst3 (the slow, crashing and hostile ones only where a test installs them). */
    static void installFixturePlugins (const TempHome& h) { h.installFixturePlugins(); }

    static juce::var listPlugins (WsTestClient& via) { return WireHelpers::listPlugins (via); }
    static juce::String pluginIdIn (WsTestClient& via, const juce::String& name) { return WireHelpers::pluginIdIn (via, name); }

protected:
    TempHome home;
    std::unique_ptr<BridgeProcess> bridge;
};

/*  A fixture whose bridge keeps the plug-ins in its own process (the test parameter true) or each in a
    worker process of its own (false), for the tests where the two placements differ. */
template <typename Fixture>
class InEitherPlacement : public Fixture, public ::testing::WithParamInterface<bool>
{
public:
    /** The instantiations' names for the two. */
    static std::string placementName (const ::testing::TestParamInfo<bool>& info)
    {
        return info.param ? "InTheBridge" : "InAWorker";
    }

protected:
    std::map<std::string, std::string> environment() override
    {
        return { { "VB_PLUGINS_IN_PROCESS", this->GetParam() ? "1" : "0" } };
    }
};
