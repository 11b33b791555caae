#include "InProcessInstance.h"
#include "PluginCalls.h"

InProcessInstance::InProcessInstance (std::unique_ptr<juce::AudioPluginInstance> made)
    : instance (std::move (made))
{
    instance->setPlayHead (&idlePlayHead);
}

InProcessInstance::~InProcessInstance()
{
    window.reset();
}

juce::String InProcessInstance::getName() const
{
    return instance->getName();
}

bool InProcessInstance::hasEditor() const
{
    return instance->hasEditor();
}

void InProcessInstance::setState (const juce::MemoryBlock& state)
{
    PluginCalls::setState (*instance, state);
}

juce::MemoryBlock InProcessInstance::getState()
{
    return PluginCalls::getState (*instance);
}

bool InProcessInstance::showEditor (std::function<void()> onClosed)
{
    const bool made = window == nullptr;
    if (made)
    {
        const juce::ScopedDPIAwarenessDisabler dpiScope;
        window = std::make_unique<PluginWindow> (*instance, std::move (onClosed));
    }

    window->setVisible (true);
    window->toFront (true);
    return made;
}

bool InProcessInstance::hideEditor()
{
    if (window == nullptr)
        return false;

    window->setVisible (false);
    return true;
}

void InProcessInstance::closeEditor()
{
    window.reset();
}

int InProcessInstance::bufferChannels() const
{
    return PluginCalls::bufferChannels (*instance);
}

void InProcessInstance::prepare (const Setup& setup)
{
    if (setup.offline)
    {
        offlinePlayHead.bpm = setup.bpm;
        offlinePlayHead.sampleRate = setup.sampleRate;
        offlinePlayHead.samplePosition = 0;
        instance->setPlayHead (&offlinePlayHead);
        instance->setNonRealtime (true);
    }
    offline = setup.offline;
    instance->prepareToPlay (setup.sampleRate, setup.maxBlockSize);
}

int InProcessInstance::getLatencySamples()
{
    return PluginCalls::latencySamples (*instance);
}

void InProcessInstance::release()
{
    instance->releaseResources();
    instance->setPlayHead (&idlePlayHead);
    instance->setNonRealtime (false);
    offline = false;
}

void InProcessInstance::process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events)
{
    juce::AudioBuffer<float> block (channels, numChannels, numFrames);
    instance->processBlock (block, events);

    if (offline)
        offlinePlayHead.samplePosition += numFrames;
}

void InProcessInstance::reset()
{
    instance->reset();
}
