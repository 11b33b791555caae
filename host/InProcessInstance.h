#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <memory>
#include <map>
#include <mutex>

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

    It listens to the JUCE instance for the plug-in's own parameter changes, gestures and list changes
    and passes them to the parameter listener; JUCE reports them on the message thread (the plug-in's
    editor, a restart), the listener lock keeps a listener being replaced from being called afterwards.

    Threads: as PluginInstance says. offline is written by prepare (message thread) and release (render
    worker) while nothing processes, and read by process on the processing thread; the live player's
    lock and the session's lock order those. The offline play head's position is written by process
    only, between the plug-in's blocks.
*/
class InProcessInstance final : public PluginInstance,
                                private juce::AudioProcessorListener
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

    int getParameterCount() override;
    std::vector<ParameterInfo> getParameters (int start, int count) override;
    ParameterValue setParameter (juce::uint32 id, float value) override;
    ParameterValue setParameterText (juce::uint32 id, const juce::String& text) override;
    juce::String getParameterText (juce::uint32 id, float value) override;
    void setParameterListener (ParameterListener listener) override;
    bool setParameterForProcessing (juce::uint32 id, float value) override;
    void flushParameters() override;

    /** The VST3 ids of the plug-in's parameters, in its order; fixed once the instance is made. Any thread. */
    const std::vector<juce::uint32>& parameterIds() const { return ids; }

private:
    // juce::AudioProcessorListener
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;
    void report (const ParameterEvent& event);

    /** The instance's parameter under a VST3 id, or null. */
    juce::AudioProcessorParameter* findParameter (juce::uint32 id) const;
    juce::uint32 idAt (int index) const;
    static ParameterValue valueOf (juce::AudioProcessorParameter&);

    IdlePlayHead idlePlayHead;
    OfflinePlayHead offlinePlayHead { 120.0, 44100.0 };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<PluginWindow> window;
    bool offline = false;
    bool prepared = false;             // between prepare and release; processing calls only
    Setup lastSetup;                   // what flushParameters prepares with when nothing has prepared

    // JUCE's hosted parameter list is made once with the instance and never changes afterwards, so the
    // ids are read once here (any thread may read them).
    std::vector<juce::uint32> ids;
    std::map<juce::uint32, int> indexOfId;

    std::mutex listenerLock;
    ParameterListener listener;

    JUCE_DECLARE_NON_COPYABLE (InProcessInstance)
};
