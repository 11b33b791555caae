#include "PluginCalls.h"
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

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
    // A plug-in's constructor runs inside this call. One that throws is answered as a failed load rather
    // than let through to the message loop, which would end the program; whatever the half-made instance
    // had already done (memory, threads) is beyond our reach.
    try
    {
        return formats.createPluginInstance (description, 44100.0, 512, error);
    }
    catch (const std::exception& e)
    {
        error = "Plugin failed while loading (it threw an exception: " + juce::String::fromUTF8 (e.what()) + ")";
    }
    catch (...)
    {
        error = "Plugin failed while loading (it threw an exception)";
    }
    return nullptr;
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

int PluginCalls::latencySamples (juce::AudioPluginInstance& instance)
{
    if (instance.getPluginDescription().pluginFormatName == "VST3")
    {
        if (auto* component = static_cast<Steinberg::Vst::IComponent*> (instance.getPlatformSpecificData()))
        {
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            if (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor) == Steinberg::kResultOk
                && processor != nullptr)
            {
                const auto latency = processor->getLatencySamples();
                processor->release();
                return (int) juce::jmin (latency, (Steinberg::uint32) std::numeric_limits<int>::max());
            }
        }
    }
    return juce::jmax (0, instance.getLatencySamples());
}
