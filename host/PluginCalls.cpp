#include "PluginCalls.h"

std::recursive_mutex& PluginCalls::moduleLock()
{
    static std::recursive_mutex lock;
    return lock;
}

bool PluginCalls::scanNextFile (juce::PluginDirectoryScanner& scanner, bool dontRescanIfAlreadyInList)
{
    std::lock_guard<std::recursive_mutex> guard (moduleLock());
    juce::String nameBeingScanned;
    return scanner.scanNextFile (dontRescanIfAlreadyInList, nameBeingScanned);
}

std::unique_ptr<juce::AudioPluginInstance> PluginCalls::createInstance (juce::AudioPluginFormatManager& formats,
                                                                        const juce::PluginDescription& description,
                                                                        juce::String& error)
{
    return formats.createPluginInstance (description, 44100.0, 512, error);
}

void PluginCalls::setState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& state)
{
    if (state.getSize() > 0)
        instance.setStateInformation (state.getData(), (int) state.getSize());
}

juce::MemoryBlock PluginCalls::getState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return state;
}

juce::AudioProcessorEditor* PluginCalls::createEditor (juce::AudioPluginInstance& instance)
{
    if (auto* editor = instance.createEditorIfNeeded())
        return editor;
    return new juce::GenericAudioProcessorEditor (instance);
}

int PluginCalls::bufferChannels (const juce::AudioPluginInstance& instance)
{
    return juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
}
