#pragma once
#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

/*  One control message between the bridge and a plug-in worker process or a scan worker: a kind and a
    payload written and read with JUCE's memory streams. There is one kind per PluginInstance call that
    goes over the control channel (audio and MIDI go through the shared block, WorkerBlock), plus ping,
    quit, the events a worker sends on its own, and the one request of a scan worker. A request is answered by exactly one reply, in order; the bridge sends the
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
        prepare, latency, release, reset, editorClosed, scan
    };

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
