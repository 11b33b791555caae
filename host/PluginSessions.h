#pragma once
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "PluginCatalogue.h"
#include "PluginSession.h"

/*  The sessions: loaded plug-in instances under session ids the editor chooses. Their table, loads
    (with the fragile-vendor rules), the instance's arrival, the settle times and the delayed attachment
    of a live player, unloads with their release off the message thread, editor windows and state, and
    the retirement of every session at shut-down.

    Owned by PluginHost, created and destroyed on the message thread. Creates instances with the
    catalogue's format manager; asks live playback for players through LivePlayers (its owner's).
    Reports through onLog, onEditorClosed and onSessionEnded, which its owner assigns once at construction.

    Threads:
    - message thread: construction, destruction, loadSession and the instance's arrival, unloadSession,
      releaseFinished, the attach check and step, showUI, hideUI, getState, shutDown, parking,
      the failure check of a session whose instance failed, and every call of onLog, onEditorClosed and
      onSessionEnded (onParameterEvent: see there).
    - releasePool's thread: the blocking half of unloads (waits for an offline pass, removes the
      player).
    - workerLoads' threads: starting a worker process, its load and its state restore; they touch
      nothing of this object and post the instance back to the message thread. Also a live player's
      preparation for an instance in a worker (with the session's lock held), so that a plug-in hung
      there holds up only its own session; the player is started on the message thread. And the calls
      runForSession hands them (getState's state read among them).
    - any thread: getSession, hasSession, letGo (render worker, connection threads).
    Locks: sessionsLock guards sessions and closingNames and is held only for short look-ups and edits,
    never while waiting for a session's lock. keptLock guards keptSessions and is a leaf. A session's
    lock comes before the live players' locks; the message thread never waits for a session's lock
    except at shut-down.

    A session is destroyed on the message thread only: a VST3 instance's destructor waits for the message
    thread, which would hang a thread that dropped the last reference once the message loop has ended.
    Threads other than the message thread hand their session references back through letGo, which keeps
    them until the message thread drops them (a posted call, or shutDown).
*/
class PluginSessions
{
public:
    /** What the sessions ask of live playback, keyed by the instance a player plays. */
    class LivePlayers
    {
    public:
        virtual ~LivePlayers() = default;
        /** Whether the instance has a player. Message thread. */
        virtual bool hasPlayer (const PluginInstance&) = 0;
        /** Makes the instance's player, prepares the instance for the device and starts playing it.
            Message thread, with the session's lock held. */
        virtual void startPlayer (PluginInstance&) = 0;
        /** startPlayer in two halves, for an instance prepared away from the message thread: makes the
            player and prepares the instance (any thread, with the session's lock held), and returns what
            starts it playing (message thread, with the session's lock held; it may also be dropped
            unplayed). */
        virtual std::function<void()> preparePlayer (PluginInstance&) = 0;
        /** Takes the instance's player (if any) off the device; the player stays. Message thread. */
        virtual void stopPlayerOnDevice (const PluginInstance&) = 0;
        /** Deletes the instance's player, if any. With the session's lock held (release step), or on the
            message thread as the session goes. */
        virtual void removePlayer (const PluginInstance&) = 0;
        /** Takes the player off the device, stops it using the instance and deletes it. Message thread,
            at shut-down, with the session's lock held. */
        virtual void detachPlayer (const PluginInstance&) = 0;
    };

    /** ok, the session's name or the reason it failed, hasEditor, renderOnly. Called exactly once. */
    using LoadCallback = std::function<void (bool, const juce::String&, bool, bool)>;

    PluginSessions (PluginCatalogue& catalogue, LivePlayers& players);
    ~PluginSessions();

    void loadSession (const juce::String& sessionId, const juce::String& pluginId,
                      const juce::String& stateBase64, LoadCallback onDone);
    bool unloadSession (const juce::String& sessionId);
    std::shared_ptr<PluginSession> getSession (const juce::String& sessionId) const;
    bool hasSession (const juce::String& sessionId) const;
    /** Hands a session reference back from any thread; it is dropped on the message thread. */
    void letGo (std::shared_ptr<PluginSession>);

    bool showUI (const juce::String& sessionId);
    bool hideUI (const juce::String& sessionId);
    /** The state in base64 (empty for none) and whether the session is there once it has been read (false
        when its plug-in failed giving it). Called exactly once, on the message thread. */
    using StateCallback = std::function<void (const juce::String& state, bool ok)>;
    /** Reads the session's state: here for a plug-in in this process (done is called before this
        returns), on a loading thread for one in a worker, so that a plug-in slow or hung there holds up
        nothing else (done is called on the message thread when it has answered). */
    void getState (const juce::String& sessionId, StateCallback done);
    /** Runs call where the calls of the session's plug-in belong, then done on the message thread: both at
        once here for a plug-in in this process (or no session); for one in a worker, call on a loading
        thread, so that a plug-in slow or hung there holds up nothing else. What either holds is let go on
        the message thread. Message thread. */
    void runForSession (const juce::String& sessionId, std::function<void()> call, std::function<void()> done);

    /** The shut-down steps: waits (bounded) for the release jobs, leaving one that is still inside a
        plug-in running (at once when rendersEnded is false), stops every live player and drops every
        session. Message thread, once offline passes have been stopped. */
    void shutDown (bool rendersEnded);

    /** Called by a session as it is destroyed, with its instance (editor window already gone). */
    void instanceLeft (std::unique_ptr<PluginInstance>, bool fragile);

    /** Settle time before a session's instance is used live or offline. */
    static int settleTimeMs (bool fragile) { return fragile ? 9000 : 4000; }

    std::function<void (const juce::String&)> onLog;
    std::function<void (const juce::String&)> onEditorClosed;
    /** A session ended on its own: its plug-in's process crashed or stopped responding (the reason). */
    std::function<void (const juce::String& sessionId, const juce::String& reason)> onSessionEnded;

    /** Whether plug-ins are hosted in this process (VB_PLUGINS_IN_PROCESS set and not "0") rather than
        each in a worker process of its own (OutOfProcessInstance, the default). */
    static bool pluginsInProcess();
    /** A plug-in's own parameter event, with its session id; from whichever thread the plug-in reports
        it on, until the session is retired. Assigned once at construction. */
    std::function<void (const juce::String&, const PluginInstance::ParameterEvent&)> onParameterEvent;

private:
    /** One load on its way from the request to the instance's arrival. */
    struct PendingLoad
    {
        juce::PluginDescription description;
        juce::String sessionId, stateBase64;
        LoadCallback onDone;
        bool fragile = false;
        juce::uint64 number = 0;              // loads are numbered in the order they were asked for
        std::shared_ptr<void> dpiScope;       // in-process loads only
    };

    void createInstance (std::shared_ptr<PendingLoad>);
    /** Queues the load behind any other worker load into the same id, and runs it when it is first. */
    void startWorker (std::shared_ptr<PendingLoad>);
    /** Starts the load's worker process on workerLoads' thread, which also restores the state; the
        instance arrives on the message thread, which then runs the id's next queued load. */
    void runWorkerLoad (std::shared_ptr<PendingLoad>);
    /** Ends the session when its instance has failed (as unload does) and reports it; true when failed. */
    bool endIfFailed (const juce::String& sessionId, const std::shared_ptr<PluginSession>& session);
    void reportFailure (const juce::String& name, const juce::String& sessionId, const PluginInstance::Failure&);
    /** stateRestored: the worker's thread has already given the instance the load's state. */
    void instanceArrived (std::unique_ptr<PluginInstance>, const juce::String& error, const PendingLoad&,
                          bool stateRestored);
    bool unloadStoredSession (const juce::String& sessionId);
    void retireSession (const juce::String& sessionId, std::shared_ptr<PluginSession>);
    void releaseFinished (bool fragile, const juce::String& name, const juce::String& sessionId);
    void attachPlayerDelayed (const juce::String& sessionId, int delayMs);
    void attachLivePlayer (const juce::String& sessionId);
    /** attachLivePlayer for an instance in a worker: its player is prepared on a loading thread
        (runForSession) and started when that is done, if the session is still the same and no offline
        pass holds it by then. */
    void preparePlayerElsewhere (const juce::String& sessionId, std::shared_ptr<PluginSession> session);
    /** workerLoads, made on first use. Message thread. */
    juce::ThreadPool& loadingThreads();
    void closeAllSessions();
    void dropKeptSessions();
    void log (const juce::String& line);

    PluginCatalogue& catalogue;
    LivePlayers& players;
    std::map<juce::String, std::shared_ptr<PluginSession>> sessions;
    juce::CriticalSection sessionsLock;
    std::unique_ptr<juce::ThreadPool> releasePool = std::make_unique<juce::ThreadPool> (1);
    std::set<juce::String> closingNames;
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);

    // Loads whose instance is still being created, per session id, and the number of the first load of
    // that id not unloaded before it arrived (earlier ones are retired on arrival). Message thread only.
    std::map<juce::String, int> loadsInFlight;
    std::map<juce::String, juce::uint64> cancelledBefore;
    juce::uint64 loadsAsked = 0;

    // Worker processes being started and loaded, so that the message thread does not wait for them (a
    // hung load is bounded only by the call time-out); per id, the worker loads not yet arrived, the
    // running one first. Message thread only.
    std::unique_ptr<juce::ThreadPool> workerLoads;
    std::map<juce::String, std::deque<std::shared_ptr<PendingLoad>>> workerLoadQueues;
    std::set<juce::String> playersPreparing;   // ids whose live player is being prepared elsewhere

    // Session references handed back by other threads, dropped on the message thread (keptLock: leaf).
    std::vector<std::shared_ptr<PluginSession>> keptSessions;
    juce::CriticalSection keptLock;

    // JUCE 7's VST3 host keeps one run loop for all instances and editors and destroys it with the last of
    // them, even in the middle of an event batch in which a plug-in's own file-descriptor callback is still
    // due (that callback then runs on the destroyed run loop and crashes). So the last instance let go
    // while the message loop runs is kept here until another one takes its place or the sessions go.
    // Message thread only.
    void parkInstance (std::unique_ptr<PluginInstance>, bool fragile);
    std::unique_ptr<PluginInstance> parkedInstance;
    bool shuttingDown = false;

    JUCE_DECLARE_NON_COPYABLE (PluginSessions)
};
