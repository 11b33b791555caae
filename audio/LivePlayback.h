#pragma once
#include <juce_audio_devices/juce_audio_devices.h>
#include <map>
#include <memory>

#include "LiveBlockStart.h"
#include "LiveBlockTimes.h"
#include "LivePlayer.h"
#include "LiveTimingFile.h"
#include "host/PluginInstance.h"

/*  Live audition: the audio device and the live players of settled sessions, one per instance at most,
    and the live notes sent to them.

    Owned by PluginHost, created (opening the default output device) and destroyed on the message
    thread, after every player has been removed. The sessions decide when a player starts, stops and
    goes; the offline passes borrow an instance from its player (playerFor).

    Threads:
    - message thread: construction, destruction, start and add, stopOnDevice, detach, hasPlayer,
      flushParameters (with the session's lock held; also from a loading thread for an instance whose
      plug-in is in a worker, see PluginSessions::runForSession).
    - any thread, with the session's lock held: makePlayer, for an instance whose plug-in is prepared in a
      process of its own (its preparation must not hold up the message thread); the device it reads is
      fixed from construction on, and its owner ends such threads before destroying this.
    - the unloads' release thread, with the session's lock held: remove (also on the message thread as
      a session goes).
    - connection threads: sendMidi.
    - the render worker, with the session's lock held: playerFor.
    - audio device thread: the players' callbacks, and blockStart's, which looks at the players table
      under playersLock once per device block to start every player's block at once.
    When VB_LIVE_TIMING_FILE names a file, the audio thread's time for each device block is kept
    (LiveBlockTimes, the device's second callback, which the device calls last) and written there
    (LiveTimingFile); without it neither exists.

    Locks: playersLock guards the players table; it is held only to look a player up, to add or delete
    one and to queue one event, never while waiting for the device or another thread. It comes after a
    session's lock and before a player's own lock.
*/
class LivePlayback
{
public:
    LivePlayback();
    ~LivePlayback();

    bool hasPlayer (const PluginInstance& instance) const;
    /** Makes the instance's player, prepares the instance at the device's rate and block size and adds
        the player to the device. */
    void start (PluginInstance& instance) { add (makePlayer (instance), instance); }
    /** start's first half: makes the player and prepares the instance, without adding it to the device. */
    std::unique_ptr<LivePlayer> makePlayer (PluginInstance& instance);
    /** start's second half: adds a player makePlayer made to the device (nothing for none). */
    void add (std::unique_ptr<LivePlayer> player, PluginInstance& instance);
    /** Takes the instance's player, if any, off the device; the player stays until remove. */
    void stopOnDevice (const PluginInstance& instance);
    /** Deletes the instance's player, if any. */
    void remove (const PluginInstance& instance);
    /** Takes the player off the device, clears its instance and deletes it (shut-down). */
    void detach (const PluginInstance& instance);

    /** A live note-on (velocity clamped to 1..127) or note-off on channel 1, the pitch clamped to 0..127. */
    static juce::MidiMessage noteMessage (bool isNoteOn, int pitch, int velocity);
    /** Queues a short MIDI event (a note, a controller...) for the instance's player, stamped now; ignored
        when it has none. */
    void sendMidi (const PluginInstance& instance, juce::MidiMessage message);

    /** Hands the instance's pending parameter changes to it through its player, between two device
        blocks; false when it has no attached player (then nothing plays it). With the session's lock held
        (see the threads above). */
    bool flushParameters (const PluginInstance& instance);
    /** The instance's player, or null. It stays valid while the caller holds the session's lock. */
    LivePlayer* playerFor (const PluginInstance& instance) const;

private:
    juce::AudioDeviceManager deviceManager;
    std::map<const PluginInstance*, std::unique_ptr<LivePlayer>> players;
    juce::CriticalSection playersLock;
    std::unique_ptr<LiveBlockTimes> blockTimes;   // both only with VB_LIVE_TIMING_FILE
    std::unique_ptr<LiveTimingFile> timingFile;
    LiveBlockStart blockStart { [this] (const std::function<void (LivePlayer&)>& visit)
    {
        const juce::ScopedLock guard (playersLock);
        for (auto& entry : players)
            if (entry.second->onDevice)
                visit (*entry.second);
    } };

    JUCE_DECLARE_NON_COPYABLE (LivePlayback)
};
