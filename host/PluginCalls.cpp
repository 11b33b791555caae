/*
 * Wraps the calls into plug-ins whose results or failures need handling: scanning, creation,
 * state, editors, buffer sizes, latency and the VST3 edit controller. Two routes lead past JUCE to
 * the plug-in's own VST3 component, one asking it for its processor, the other for its controller.
 * A ControllerRef holds that controller's reference for as long as readControllerInfo or
 * controllerValueForText is using it.
 */
#include "PluginCalls.h"
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

std::recursive_mutex& PluginCalls::moduleLock()
{
    // Made on first use, which C++ keeps safe between threads. Being recursive, it can be taken
    // again by a thread that already holds it.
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
        // JUCE reports an ordinary failure by returning null with error filled in, so callers see
        // the same result as from the catch blocks below.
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
    // JUCE returns the editor that is already open, if there is one, so a second call does not
    // build a second one.
    if (auto* editor = instance.createEditorIfNeeded())
        return editor;
    return new juce::GenericAudioProcessorEditor (instance);
}

int PluginCalls::bufferChannels (const juce::AudioPluginInstance& instance)
{
    // A mono plug-in still gets 2 channels; one with 4 inputs and 2 outputs gets 4.
    return juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
}

int PluginCalls::latencySamples (juce::AudioPluginInstance& instance)
{
    // What getPlatformSpecificData points to depends on the format, so the name must be checked
    // before the cast to IComponent.
    if (instance.getPluginDescription().pluginFormatName == "VST3")
    {
        if (auto* component = static_cast<Steinberg::Vst::IComponent*> (instance.getPlatformSpecificData()))
        {
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            if (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor) == Steinberg::kResultOk
                && processor != nullptr)
            {
                // queryInterface added a reference, which is given back as soon as the number is
                // read.
                const auto latency = processor->getLatencySamples();
                processor->release();
                // The plug-in's count is unsigned, so it is capped before the cast: 4294967295
                // becomes 2147483647, not -1.
                return (int) juce::jmin (latency, (Steinberg::uint32) std::numeric_limits<int>::max());
            }
        }
    }
    // Reached for other formats, and for a VST3 that gives no component or processor.
    return juce::jmax (0, instance.getLatencySamples());
}

PluginCalls::ControllerRef::ControllerRef (juce::AudioPluginInstance& instance)
{
    if (instance.getPluginDescription().pluginFormatName != "VST3")
        return;
    // On success the query hands over a counted reference, which the destructor releases. On
    // failure the pointer is reset, so that whatever the plug-in may have written there is not
    // released later.
    if (auto* component = static_cast<Steinberg::Vst::IComponent*> (instance.getPlatformSpecificData()))
        if (component->queryInterface (Steinberg::Vst::IEditController::iid, (void**) &controller) != Steinberg::kResultOk)
            controller = nullptr;
}

PluginCalls::ControllerRef::~ControllerRef()
{
    if (controller != nullptr)
        controller->release();
}

namespace
{
juce::String fromString128 (const Steinberg::Vst::String128 text)
{
    // UTF-16, terminated within its 128 units (a plug-in that fills all of them is cut there).
    int length = 0;
    while (length < 128 && text[length] != 0)
        ++length;
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)),
                         (size_t) length);
}

// Steps of a list parameter listed by text at most; a parameter that declares more is listed without them.
constexpr int maxListedSteps = 1024;
}

bool PluginCalls::readControllerInfo (Steinberg::Vst::IEditController& controller, PluginInstance::ParameterInfo& info)
{
    using Steinberg::Vst::ParameterInfo;
    ParameterInfo declared {};
    bool found = false;
    // The controller's list usually has the host's order, so the same index is tried first.
    if (controller.getParameterInfo (info.index, declared) == Steinberg::kResultOk && declared.id == info.id)
        found = true;
    // Each probe overwrites declared, so the loop must stop at the match for the fields read below
    // to belong to info.id.
    for (Steinberg::int32 i = 0, n = controller.getParameterCount(); ! found && i < n; ++i)
        found = controller.getParameterInfo (i, declared) == Steinberg::kResultOk && declared.id == info.id;
    if (! found)
        return false;

    info.hasControllerInfo = true;
    info.shortName = fromString128 (declared.shortTitle);
    info.stepCount = juce::jmax (0, (int) declared.stepCount);
    info.readOnly = (declared.flags & ParameterInfo::kIsReadOnly) != 0;
    info.list = (declared.flags & ParameterInfo::kIsList) != 0;
    info.hidden = (declared.flags & ParameterInfo::kIsHidden) != 0;
    info.programChange = (declared.flags & ParameterInfo::kIsProgramChange) != 0;
    info.automatable = (declared.flags & ParameterInfo::kCanAutomate) != 0;
    info.bypass = (declared.flags & ParameterInfo::kIsBypass) != 0;

    // A count of 0 would divide by zero below. The largest count let through, 1023, gives 1024
    // texts, since both ends are listed.
    if (info.list && info.stepCount > 0 && info.stepCount < maxListedSteps)
    {
        // With a stepCount of 3 the plug-in is asked for the texts at 0, 1/3, 2/3 and 1.
        for (int step = 0; step <= info.stepCount; ++step)
        {
            Steinberg::Vst::String128 text {};
            // A value without a text gets an empty entry, which keeps each text's index equal to
            // its step.
            if (controller.getParamStringByValue (info.id, (double) step / info.stepCount, text) == Steinberg::kResultOk)
                info.stepTexts.add (fromString128 (text));
            else
                info.stepTexts.add ({});
        }
    }
    return true;
}

bool PluginCalls::controllerValueForText (Steinberg::Vst::IEditController& controller, juce::uint32 id,
                                          const juce::String& text, float& value)
{
    // The interface takes a non-const pointer, hence the const_cast. A NaN would pass through
    // jlimit unchanged, so non-finite results are refused first, and value is left untouched
    // whenever this returns false.
    Steinberg::Vst::ParamValue result = 0.0;
    const auto utf16 = text.toUTF16();
    if (controller.getParamValueByString (id, const_cast<Steinberg::Vst::TChar*> (reinterpret_cast<const Steinberg::Vst::TChar*> (utf16.getAddress())),
                                          result) != Steinberg::kResultOk
        || ! std::isfinite (result))
        return false;
    // A plug-in answering 1.2 yields 1.0.
    value = (float) juce::jlimit (0.0, 1.0, result);
    return true;
}
