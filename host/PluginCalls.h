#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <mutex>

#include "PluginInstance.h"

namespace Steinberg::Vst { class IEditController; }

/*  The operations on a plug-in that need care, gathered in one place: scanning a file, creating an
    instance, state, the editor, buffer channels, latency, and the parameter calls that need the
    plug-in's VST3 edit controller.

    Plug-ins are outside the system: the host reaches them only through JUCE's VST3 hosting, from here
    and from InProcessInstance (which adds the plain processing calls), so what is passed and what is
    relied on can be read in those two places.

    Opening a plug-in module (scanning a file, creating an instance) goes through JUCE's module cache,
    which is not thread-safe; moduleLock() serialises the two. The scan thread takes it for one file at a
    time; the message thread only ever tries it (PluginSessions retries a creation shortly when a scan
    holds it), so the message thread never waits for a slow plug-in scan.

    Threads: as each caller documents; nothing here keeps state besides the lock.
*/
class PluginCalls
{
public:
    static std::recursive_mutex& moduleLock();

    /** Scans the scanner's next file; false when no files are left. The file's plug-ins are added to the
        catalogue, or nothing is; a file that kills the process stays in the dead-man's pedal. */
    static bool scanNextFile (juce::PluginDirectoryScanner& scanner, bool dontRescanIfAlreadyInList);

    /** Creates an instance at 44100 Hz and 512-sample blocks; null with JUCE's error text on failure, or
        with a text of our own when the plug-in threw. The caller holds moduleLock(). Message thread. */
    static std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                                      const juce::PluginDescription& description,
                                                                      juce::String& error);

    /** Restores saved state; the instance keeps whatever it accepts. Empty data is not passed on. */
    static void setState (juce::AudioPluginInstance&, const juce::MemoryBlock& state);
    static juce::MemoryBlock getState (juce::AudioPluginInstance&);

    /** The plug-in's own editor, or JUCE's generic one when it has none. Owned by the caller's window. */
    static juce::AudioProcessorEditor* createEditor (juce::AudioPluginInstance&);

    /** Channels a processing buffer needs: the largest of 2, the total inputs and the total outputs. */
    static int bufferChannels (const juce::AudioPluginInstance&);

    /** The latency the plug-in reports now, negative values as 0. JUCE's VST3 host caches the latency
        and takes in a change made while the plug-in is prepared only later, on the message thread, so
        for a VST3 the plug-in's processor is asked directly. Message thread, after prepareToPlay. */
    static int latencySamples (juce::AudioPluginInstance&);

    /** The plug-in's VST3 edit controller where the host can reach it: when its component is also its
        controller (a single-component plug-in). JUCE keeps the controller of a two-part plug-in (every
        JUCE-built one) to itself, so then this is null. A counted reference; the caller releases it
        (ControllerRef does). Message thread. */
    struct ControllerRef
    {
        explicit ControllerRef (juce::AudioPluginInstance&);
        ~ControllerRef();
        Steinberg::Vst::IEditController* get() const noexcept { return controller; }
        explicit operator bool() const noexcept { return controller != nullptr; }
    private:
        Steinberg::Vst::IEditController* controller = nullptr;
        JUCE_DECLARE_NON_COPYABLE (ControllerRef)
    };

    /** Fills what only the edit controller declares (short name, read-only, list, hidden, program change,
        the exact step count, and the text of every value of a list parameter) into info, found by its id;
        false, leaving info alone, when the controller does not list the id. Message thread. */
    static bool readControllerInfo (Steinberg::Vst::IEditController&, PluginInstance::ParameterInfo& info);

    /** The plug-in's own conversion of text to a normalised value through its edit controller; false when
        it does not understand the text. Message thread. */
    static bool controllerValueForText (Steinberg::Vst::IEditController&, juce::uint32 id, const juce::String& text,
                                        float& value);
};
