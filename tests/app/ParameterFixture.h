#pragma once
// The bridge the parameter, MIDI and preset tests run against: its catalogue also holds the parameter
// fixture, with helpers for the parameter messages.
#include "RenderFixture.h"

/** A bridge whose catalogue also holds the parameter fixture; live players as in normal use. */
class Parameters : public RenderFixture
{
protected:
    void prepareHome (TempHome& h) override
    {
        RenderFixture::prepareHome (h);
        h.installPlugin (juce::File (vb::fixtures::paramsBundle));
    }

    juce::var getParams (const juce::String& sessionId)
    {
        client.sendText (request ({ { "type", "getParams" }, { "sessionId", sessionId } }));
        return parse (client.readType ("params", 20000));
    }

    /** setParam with the keys given after the session id, as JSON text (so 1e999 reaches the bridge). */
    juce::var setParamJson (const juce::String& sessionId, const std::string& rest)
    {
        client.sendText ("{\"type\": \"setParam\", \"sessionId\": \"" + sessionId.toStdString() + "\", " + rest + "}");
        return parse (client.readType ("param", 10000));
    }
    juce::var setValue (const juce::String& sessionId, juce::int64 id, double value)
    {
        return setParamJson (sessionId, "\"id\": " + std::to_string (id) + ", \"value\": " + juce::String (value, 9).toStdString());
    }
    juce::var setText (const juce::String& sessionId, juce::int64 id, const juce::String& text)
    {
        client.sendText (request ({ { "type", "setParam" }, { "sessionId", sessionId }, { "id", id }, { "text", text } }));
        return parse (client.readType ("param", 10000));
    }

    /** The listed parameter with that name; void when there is none. */
    static juce::var named (const juce::var& params, const juce::String& name)
    {
        if (auto* entries = params["params"].getArray())
            for (const auto& entry : *entries)
                if (entry["name"].toString() == name)
                    return entry;
        return {};
    }
    static juce::int64 idOf (const juce::var& params, const juce::String& name)
    {
        return (juce::int64) named (params, name)["id"];
    }

    static juce::String line (const juce::var& value) { return juce::JSON::toString (value, true); }
};

/** The same, without live players: a set has to reach the plug-in's processor without any block played. */
class ParametersWithoutPlayer : public Parameters
{
protected:
    std::map<std::string, std::string> environment() override { return { { "BRIDGE_NO_PLAYER", "1" } }; }
};

/** A bridge whose plug-ins run in its own process (the parameter true), or each in a worker process of its
    own (false). */
class EitherPlacement : public Parameters, public ::testing::WithParamInterface<bool>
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
        return { { "VB_PLUGINS_IN_PROCESS", GetParam() ? "1" : "0" } };
    }

    /** A "render" of the session with the keys given after its id, as JSON text (so 1e999 reaches the bridge). */
    Reply renderJson (const std::string& rest)
    {
        return render ("{\"type\": \"render\", \"sessionId\": \"p\", \"requestId\": \"m\", " + rest + "}");
    }
};

/** EitherPlacement with one more of the opt-in fixtures (a bundle of vb::fixtures) in the catalogue. */
template <const char* const& bundle>
class EitherPlacementWith : public EitherPlacement
{
protected:
    void prepareHome (TempHome& h) override
    {
        EitherPlacement::prepareHome (h);
        h.installPlugin (juce::File (bundle));
    }
};
