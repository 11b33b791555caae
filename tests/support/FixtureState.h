#pragma once
#include <juce_core/juce_core.h>

/*  Plug-in state for the fixture plug-ins, as the base64 text that "load" takes in "state" and
    "getState" returns: JUCE's VST3 host state (a VST3PluginState element holding the component's state)
    around the fixture's own state element. Pure functions; any thread. */
class FixtureState
{
public:
    /** "VB Test Delay" delaying and reporting latencySamples; with latencyOnPrepare it reports 0 until
        prepareToPlay (and again after releaseResources). gain 0 with latency 0 makes it silent. */
    static juce::String delay (int latencySamples, bool latencyOnPrepare = false, float gain = 1.0f);

    /** The base64 host state for a plug-in whose own state is this XML (JUCE's copyXmlToBinary form). */
    static juce::String fromPluginXml (const juce::String& pluginXml);
};
