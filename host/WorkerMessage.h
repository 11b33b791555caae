#pragma once
#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

#include "PluginInstance.h"

/*  One control message between the bridge and a plug-in worker process or a scan worker: a kind and a
    payload written and read with JUCE's memory streams. There is one kind per PluginInstance call that
    goes over the control channel (audio and MIDI go through the shared block, WorkerBlock), plus ping,
    quit, the events a worker sends on its own, and the one request of a scan worker. A request is
    answered by exactly one reply, in order; the bridge sends the
    next request only after the reply. New calls get new kinds at the end: the numbers never change.

    Payloads (request → reply):
    - ping → empty; quit → none (the worker leaves).
    - load: description XML (string), and the shared block's descriptor with the frame →
      ok (bool), error (string), name (string), hasEditor (bool), bufferChannels (int).
    - setState: bytes → empty.   getState → bytes.
    - showEditor → made (bool).  hideEditor → existed (bool).  closeEditor → empty.
    - prepare: sampleRate (double), maxBlockSize (int), offline (bool), bpm (double) → latency (int), as
      read right after preparing.   latency → latency (int).   release → empty.   reset → empty.
    - editorClosed (worker → bridge, unasked): the user closed the editor window.
    - parameterCount → count (int).
    - parameters: start (int), count (int) → n (int), then n parameters (writeParameter's fields).
    - setParameter: id (int), value (float) → a parameter value (writeValue's fields).
    - setParameterText: id (int), text (string) → a parameter value.
    - parameterText: id (int), value (float) → text (string).
    - flushParameters → empty (only while the plug-in is not prepared; a prepared one gets the flush with
      a block, see WorkerBlock).
    - parameterEvent (worker → bridge, unasked): kind (int), id (int), value (float): the plug-in's own
      change, gesture or list change.
    - programs → current (int), n (int), then n names (string).   setProgram: index (int) → ok (bool).
    - getPreset → bytes (a .vstpreset file, possibly empty).   setPreset: bytes → error (string, empty when
      the plug-in took it).
    - renderArea: frames (int64), stride (int64), and the area's descriptor with the frame (see RenderArea) →
      mapped (bool). Blocks may lie in it (WorkerBlock::areaChannels) until the next release.
    The load reply ends with the plug-in's parameter ids: n (int), then n ids (int), which never change.
    - scan (to a scan worker, PluginScanWorker): the plug-in file (string) → the plug-in descriptions
      found in it as one XML text (string): a "PLUGINS" element holding PluginDescription::createXml's
      elements.

    Threads: plain values; used by whichever thread owns them.
*/
struct WorkerMessage
{
    enum class Kind : uint32_t
    {
        reply = 1, ping, quit, load, setState, getState, showEditor, hideEditor, closeEditor,
        prepare, latency, release, reset, editorClosed,
        parameterCount, parameters, setParameter, setParameterText, parameterText, flushParameters, parameterEvent,
        programs, setProgram, getPreset, setPreset, scan, renderArea
    };

    static void writeParameter (juce::OutputStream& out, const PluginInstance::ParameterInfo& info)
    {
        out.writeInt ((int) info.id);
        out.writeInt (info.index);
        out.writeString (info.name);
        out.writeString (info.units);
        out.writeFloat (info.defaultValue);
        out.writeInt (info.stepCount);
        out.writeBool (info.automatable);
        out.writeBool (info.bypass);
        out.writeBool (info.hasControllerInfo);
        out.writeString (info.shortName);
        out.writeBool (info.readOnly);
        out.writeBool (info.list);
        out.writeBool (info.hidden);
        out.writeBool (info.programChange);
        out.writeFloat (info.value);
        out.writeString (info.text);
        out.writeInt (info.stepTexts.size());
        for (const auto& text : info.stepTexts)
            out.writeString (text);
    }

    static PluginInstance::ParameterInfo readParameter (juce::InputStream& in)
    {
        PluginInstance::ParameterInfo info;
        info.id = (juce::uint32) in.readInt();
        info.index = in.readInt();
        info.name = in.readString();
        info.units = in.readString();
        info.defaultValue = in.readFloat();
        info.stepCount = in.readInt();
        info.automatable = in.readBool();
        info.bypass = in.readBool();
        info.hasControllerInfo = in.readBool();
        info.shortName = in.readString();
        info.readOnly = in.readBool();
        info.list = in.readBool();
        info.hidden = in.readBool();
        info.programChange = in.readBool();
        info.value = in.readFloat();
        info.text = in.readString();
        for (int n = in.readInt(); n > 0 && ! in.isExhausted(); --n)
            info.stepTexts.add (in.readString());
        return info;
    }

    static void writeValue (juce::OutputStream& out, const PluginInstance::ParameterValue& value)
    {
        out.writeBool (value.ok);
        out.writeString (value.error);
        out.writeFloat (value.value);
        out.writeString (value.text);
    }

    static PluginInstance::ParameterValue readValue (juce::InputStream& in)
    {
        PluginInstance::ParameterValue value;
        value.ok = in.readBool();
        value.error = in.readString();
        value.value = in.readFloat();
        value.text = in.readString();
        return value;
    }

    Kind kind = Kind::reply;
    juce::MemoryBlock payload;

    std::vector<uint8_t> encode() const { return encode (kind, payload); }

    /** The bytes of a message of this kind carrying payload, without copying the payload into a message
        first (a state can be large). */
    static std::vector<uint8_t> encode (Kind kind, const juce::MemoryBlock& payload)
    {
        std::vector<uint8_t> bytes (sizeof (uint32_t) + payload.getSize());
        const auto k = (uint32_t) kind;
        std::memcpy (bytes.data(), &k, sizeof (k));
        if (payload.getSize() > 0)
            std::memcpy (bytes.data() + sizeof (k), payload.getData(), payload.getSize());
        return bytes;
    }

    static bool decode (const std::vector<uint8_t>& bytes, WorkerMessage& message)
    {
        uint32_t k = 0;
        if (bytes.size() < sizeof (k))
            return false;
        std::memcpy (&k, bytes.data(), sizeof (k));
        message.kind = (Kind) k;
        message.payload = juce::MemoryBlock (bytes.data() + sizeof (k), bytes.size() - sizeof (k));
        return true;
    }
};
