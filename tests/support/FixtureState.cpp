/*
 * Builds the saved state of a hosted VST3 plug-in as base64 text: delay() writes the plug-in's
 * XML, and fromPluginXml() packs it into the host's own XML.
 */
#include "FixtureState.h"
#include <juce_audio_processors/juce_audio_processors.h>

juce::String FixtureState::delay (int latencySamples, bool latencyOnPrepare, float gain)
{
    juce::XmlElement state ("FixtureDelayState");
    state.setAttribute ("latency", latencySamples);
    if (latencyOnPrepare)
        state.setAttribute ("latencyOnPrepare", 1);

    auto* param = state.createNewChildElement ("PARAM");
    param->setAttribute ("id", "gain");
    param->setAttribute ("value", (double) gain);

    return fromPluginXml (state.toString());
}

juce::String FixtureState::fromPluginXml (const juce::String& pluginXml)
{
    const auto plugin = juce::parseXML (pluginXml);
    jassert (plugin != nullptr);
    // XML that does not parse gives an empty string where assertions are off.
    if (plugin == nullptr)
        return {};

    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary (*plugin, component);

    juce::XmlElement host ("VST3PluginState");
    // MemoryBlock's base64 is JUCE's own format, unlike the standard Base64 of the returned text;
    // the two cannot be swapped.
    host.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());

    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary (host, hostState);
    return juce::Base64::toBase64 (hostState.getData(), hostState.getSize());
}
