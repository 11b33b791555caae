#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <memory>

#include "IdlePlayHead.h"
#include "OfflinePlayHead.h"
#include "PluginInstance.h"
#include "PluginWindow.h"

/*  A PluginInstance whose plug-in lives in this process: it owns the JUCE instance that JUCE's VST3
    hosting made, the two play heads the instance reads (idle, and offline during a pass) and the editor
    window. It is the only holder of a juce::AudioPluginInstance; it calls into the plug-in directly for
    the plain calls and through PluginCalls for those that need care.

    Owned by its session; made on the message thread by the sessions when JUCE delivers the instance.
    Members are destroyed in reverse order, so the editor window goes before the plug-in instance, and
    the instance before the play heads it may read.

    Threads: as PluginInstance says. offline is written by prepare (message thread) and release (render
    worker) while nothing processes, and read by process on the processing thread; the live player's
    lock and the session's lock order those. The offline play head's position is written by process
    only, between the plug-in's blocks.
*/
class InProcessInstance final : public PluginInstance
{
public:
    /** Takes the instance over and hands it the idle play head. */
    explicit InProcessInstance (std::unique_ptr<juce::AudioPluginInstance> instance);
    ~InProcessInstance() override;

    juce::String getName() const override;
    bool hasEditor() const override;

    void setState (const juce::MemoryBlock& state) override;
    juce::MemoryBlock getState() override;

    bool showEditor (std::function<void()> onClosed) override;
    bool hideEditor() override;
    void closeEditor() override;

    int bufferChannels() const override;

    void prepare (const Setup& setup) override;
    int getLatencySamples() override;
    void release() override;
    void process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events) override;
    void reset() override;

private:
    IdlePlayHead idlePlayHead;
    OfflinePlayHead offlinePlayHead { 120.0, 44100.0 };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<PluginWindow> window;
    bool offline = false;

    JUCE_DECLARE_NON_COPYABLE (InProcessInstance)
};
