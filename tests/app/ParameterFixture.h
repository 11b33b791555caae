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

    /** The session's "getParams" entries; none, with the failure recorded, unless the reply is ok and lists
        exactly count of them. */
    juce::Array<juce::var> listed (const juce::String& sessionId, int count)
    {
        const auto params = getParams (sessionId);
        const auto* entries = params["params"].getArray();
        if ((bool) params["ok"] && entries != nullptr && entries->size() == count)
            return *entries;
        ADD_FAILURE() << "not " << count << " parameters: " << line (params);
        return {};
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

    /** Renders a tenth of a second of noise through the session (whose fixture writes one parameter's value
        into its output) and expects every sample of both channels to be that value. */
    void expectEverySampleIs (const juce::String& sessionId, float value)
    {
        const auto reply = renderFx (sessionId, makeWav (noise (2, 4410), {}));
        ASSERT_TRUE (reply.ok()) << reply.describe();
        ASSERT_EQ (reply.frames(), 4410);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < reply.frames(); ++i)
                ASSERT_EQ (reply.audio.getSample (c, i), value) << "channel " << c << " sample " << i;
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

/** The parameter fixture in either placement (see InEitherPlacement). */
class EitherPlacement : public InEitherPlacement<Parameters>
{
protected:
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
