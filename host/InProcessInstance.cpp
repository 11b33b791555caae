/*
 * Runs a plug-in inside this process by forwarding calls to the JUCE instance it holds. The
 * constructor reads the parameter ids once; after that, parameter calls go from id through the id
 * map to the JUCE parameter, and changes the plug-in reports go the other way, from index to id,
 * before they reach the listener. prepare and release bracket processing and switch between the
 * idle and the offline play head, and process moves the offline position on after its block.
 */
#include "InProcessInstance.h"
#include "PluginCalls.h"

InProcessInstance::InProcessInstance (std::unique_ptr<juce::AudioPluginInstance> made)
    : instance (std::move (made))
{
    // Set before anything is prepared or processed, so the plug-in has a position to read from the
    // start.
    instance->setPlayHead (&idlePlayHead);

    const auto& parameters = instance->getParameters();
    for (int i = 0; i < parameters.size(); ++i)
    {
        // JUCE's VST3 host names a parameter by its VST3 id in decimal; other formats by their index.
        auto id = (juce::uint32) i;
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[i]))
        {
            const auto text = hosted->getParameterID();
            // The text is parsed through 64 bits because a VST3 id can exceed the signed 32-bit
            // range: "4000000000" stays 4000000000. An empty or non-decimal text keeps the index
            // as the id.
            if (text.isNotEmpty() && text.containsOnly ("0123456789"))
                id = (juce::uint32) text.getLargeIntValue();
        }
        ids.push_back (id);
        // emplace keeps the first entry when two parameters share an id, so findParameter then
        // gives the one with the lower index.
        indexOfId.emplace (id, i);
    }
    // Registered last, once both id tables are complete, since the callbacks turn indices into ids
    // through them.
    instance->addListener (this);
}

InProcessInstance::~InProcessInstance()
{
    // Unregistered before the window goes, so nothing the plug-in reports while its editor closes
    // comes back here.
    instance->removeListener (this);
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
    // onClosed is handed on only when a window is made; if one exists, shown or hidden, the
    // callback passed now is dropped. The result tells whether a window was made, not whether one
    // is visible.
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

    // The window is kept, so a later showEditor brings the same one back and returns false.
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
    // The play head and the non-realtime flag are set before prepareToPlay, so a plug-in that
    // looks at them while preparing sees the offline ones. A live setup touches neither and relies
    // on release having restored both.
    if (setup.offline)
    {
        offlinePlayHead.bpm = setup.bpm;
        offlinePlayHead.sampleRate = setup.sampleRate;
        offlinePlayHead.samplePosition = 0;
        instance->setPlayHead (&offlinePlayHead);
        instance->setNonRealtime (true);
    }
    offline = setup.offline;
    lastSetup = setup;
    instance->prepareToPlay (setup.sampleRate, setup.maxBlockSize);
    prepared = true;
}

int InProcessInstance::getLatencySamples()
{
    return PluginCalls::latencySamples (*instance);
}

void InProcessInstance::release()
{
    instance->releaseResources();
    prepared = false;
    // Done after live use as well, where it changes nothing.
    instance->setPlayHead (&idlePlayHead);
    instance->setNonRealtime (false);
    offline = false;
}

void InProcessInstance::process (float* const* channels, int numChannels, int numFrames, juce::MidiBuffer& events)
{
    // The buffer refers to the caller's channels without copying, so the plug-in's output replaces
    // its input there.
    juce::AudioBuffer<float> block (channels, numChannels, numFrames);
    instance->processBlock (block, events);

    // Moved on after the block: with blocks of 512 frames the plug-in reads 0, then 512, then
    // 1024.
    if (offline)
        offlinePlayHead.samplePosition += numFrames;
}

void InProcessInstance::reset()
{
    instance->reset();
}

// ---- Parameters ------------------------------------------------------------------------------------

juce::uint32 InProcessInstance::idAt (int index) const
{
    // An index outside the list gives 0 instead of reading past the table.
    return index >= 0 && index < (int) ids.size() ? ids[(size_t) index] : 0;
}

juce::AudioProcessorParameter* InProcessInstance::findParameter (juce::uint32 id) const
{
    // find, unlike operator[], adds no entry for an unknown id.
    const auto found = indexOfId.find (id);
    return found != indexOfId.end() ? instance->getParameters()[found->second] : nullptr;
}

int InProcessInstance::getParameterCount()
{
    return (int) ids.size();
}

std::vector<PluginInstance::ParameterInfo> InProcessInstance::getParameters (int start, int count)
{
    const auto& parameters = instance->getParameters();
    // The range is clamped to the list: of 10 parameters, start 8 and count 5 give 8 up to 10, and
    // start 50 or a negative count gives an empty result.
    const int first = juce::jlimit (0, parameters.size(), start);
    const int end = juce::jlimit (first, parameters.size(), first + juce::jmax (0, count));

    const PluginCalls::ControllerRef controller (*instance);
    auto* bypass = instance->getBypassParameter();

    std::vector<ParameterInfo> result;
    result.reserve ((size_t) (end - first));
    for (int i = first; i < end; ++i)
    {
        auto& parameter = *parameters[i];
        ParameterInfo info;
        info.id = idAt (i);
        info.index = i;
        info.name = parameter.getName (1024);
        info.units = parameter.getLabel();
        info.defaultValue = parameter.getDefaultValue();
        // JUCE counts values (a VST3 step count + 1), and a continuous parameter as its default count.
        const int values = parameter.getNumSteps();
        // An on/off parameter that counts 2 values gets 1 step; 0 marks a continuous one.
        info.stepCount = values > 1 && values != juce::AudioProcessor::getDefaultNumParameterSteps() ? values - 1 : 0;
        info.automatable = parameter.isAutomatable();
        info.bypass = &parameter == bypass;
        if (controller)
            PluginCalls::readControllerInfo (*controller.get(), info);
        info.value = parameter.getValue();
        // Made from the value just read, so text and value agree even if the parameter moves
        // meanwhile.
        info.text = parameter.getText (info.value, 1024);
        result.push_back (std::move (info));
    }
    return result;
}

PluginInstance::ParameterValue InProcessInstance::valueOf (juce::AudioProcessorParameter& parameter)
{
    // The host's value: a VST3 controller takes a set value only later, on the message thread.
    ParameterValue result;
    result.ok = true;
    result.value = parameter.getValue();
    result.text = parameter.getText (result.value, 1024);
    return result;
}

namespace
{
PluginInstance::ParameterValue refused (const juce::String& error)
{
    PluginInstance::ParameterValue result;
    result.error = error;
    return result;
}

juce::String quoted (const juce::AudioProcessorParameter& parameter)
{
    return "\"" + parameter.getName (1024) + "\"";
}
}

// Refuses an unknown id, a non-finite value and a read-only parameter, in that order, before
// anything is set. A finite value out of range is clamped, not refused: 1.5 is set as 1.0.
PluginInstance::ParameterValue InProcessInstance::setParameter (juce::uint32 id, float value)
{
    auto* parameter = findParameter (id);
    if (parameter == nullptr)
        return refused ("unknown parameter id " + juce::String (id));
    // Must come before the clamp: comparisons with NaN are false, so jlimit would let it through.
    if (! std::isfinite (value))
        return refused ("the value for " + quoted (*parameter) + " is not a finite number");

    {
        // The scope ends the controller reference before setValue runs.
        const PluginCalls::ControllerRef controller (*instance);
        ParameterInfo declared;
        declared.id = id;
        // operator[] adds nothing here, since findParameter has already found the id.
        declared.index = indexOfId[id];
        if (controller && PluginCalls::readControllerInfo (*controller.get(), declared) && declared.readOnly)
            return refused (quoted (*parameter) + " is read-only");
    }

    // setValue reaches the processor in its next block and the controller on the message thread, and,
    // unlike setValueNotifyingHost, is not reported back to us as the plug-in's own change.
    parameter->setValue (juce::jlimit (0.0f, 1.0f, value));
    return valueOf (*parameter);
}

PluginInstance::ParameterValue InProcessInstance::setParameterText (juce::uint32 id, const juce::String& text)
{
    auto* parameter = findParameter (id);
    if (parameter == nullptr)
        return refused ("unknown parameter id " + juce::String (id));

    const auto notUnderstood = quoted (*parameter) + " does not understand the text \"" + text + "\"";
    float value = 0.0f;
    const PluginCalls::ControllerRef controller (*instance);
    if (controller)
    {
        // The controller's verdict is final; the guesswork of the other branch is not tried after
        // it.
        if (! PluginCalls::controllerValueForText (*controller.get(), id, text, value))
            return refused (notUnderstood);
    }
    else
    {
        // JUCE's host falls back to reading a number when the plug-in refuses the text, and a JUCE-built
        // plug-in reads whatever it cannot parse as 0, so neither says "not understood". Text is taken
        // when it holds a number, or when it is the plug-in's own text of the value it converts to (a
        // choice's name, "On").
        value = parameter->getValueForText (text);
        // If "abc" is read as 0 and the text of 0 is "Off", the text is refused; "on" passes when
        // it converts to a value whose text is "On".
        const bool understood = std::isfinite (value)
                             && (text.containsAnyOf ("0123456789")
                                 || parameter->getText (value, 1024).trim().equalsIgnoreCase (text.trim()));
        if (! understood)
            return refused (notUnderstood);
    }
    // Goes through setParameter, so the read-only check and the clamp hold for text too.
    return setParameter (id, value);
}

juce::String InProcessInstance::getParameterText (juce::uint32 id, float value)
{
    auto* parameter = findParameter (id);
    if (parameter == nullptr || ! std::isfinite (value))
        return {};
    return parameter->getText (juce::jlimit (0.0f, 1.0f, value), 1024);
}

void InProcessInstance::setParameterListener (ParameterListener newListener)
{
    // report holds the same lock while it calls the listener, so a listener must not call
    // setParameterListener itself: the mutex is not recursive.
    const std::lock_guard<std::mutex> guard (listenerLock);
    listener = std::move (newListener);
}

void InProcessInstance::report (const ParameterEvent& event)
{
    const std::lock_guard<std::mutex> guard (listenerLock);
    if (listener)
        listener (event);
}

void InProcessInstance::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value)
{
    report ({ ParameterEvent::Kind::value, idAt (index), value });
}

void InProcessInstance::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    // Gestures carry no value; the 0 just fills the field.
    report ({ ParameterEvent::Kind::gestureBegin, idAt (index), 0.0f });
}

void InProcessInstance::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    report ({ ParameterEvent::Kind::gestureEnd, idAt (index), 0.0f });
}

void InProcessInstance::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    // Only a change of the list or of all values at once; "state changed" alone (a plug-in marking
    // itself dirty) is not one.
    if (details.parameterInfoChanged || details.programChanged)
        report ({ ParameterEvent::Kind::listChanged, 0, 0.0f });
}

bool InProcessInstance::setParameterForProcessing (juce::uint32 id, float value)
{
    // JUCE's VST3 parameters keep a set value in atomics until the next block: safe on the processing thread.
    auto* parameter = findParameter (id);
    // false means an unknown id and nothing else; a non-finite value is dropped below and still
    // returns true.
    if (parameter == nullptr)
        return false;
    if (std::isfinite (value))
        parameter->setValue (juce::jlimit (0.0f, 1.0f, value));
    return true;
}

void InProcessInstance::flushParameters()
{
    // A prepared plug-in stays prepared; otherwise it is prepared for this one block and released
    // again.
    const bool wasPrepared = prepared;
    if (! wasPrepared)
        instance->prepareToPlay (lastSetup.sampleRate, lastSetup.maxBlockSize);

    // A block of no samples: VST3's way of handing a processor parameter changes without audio.
    std::vector<float> none ((size_t) bufferChannels(), 0.0f);
    // Each pointer leads to a real sample, so no channel is null although the block has no frames.
    std::vector<float*> channels;
    for (auto& sample : none)
        channels.push_back (&sample);
    juce::AudioBuffer<float> block (channels.data(), (int) channels.size(), 0);
    juce::MidiBuffer events;
    instance->processBlock (block, events);

    // releaseResources is called directly, not release, so the play head, the realtime mode and
    // the prepared flag stay as they are.
    if (! wasPrepared)
        instance->releaseResources();
}
