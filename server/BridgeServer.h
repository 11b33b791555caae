#pragma once
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/ParameterChangeFeed.h"
#include "platform/WebSocketMessage.h"
#include "RenderQueue.h"
#include "SessionLanes.h"

namespace ws { class WebSocketServer; class WebSocket; class ConnectionState; }
class PluginHost;

/*  The bridge's WebSocket server: the listener and its Origin gate, connection bookkeeping, and the JSON
    and binary protocol that turns editor requests into PluginHost calls.

    Owned by BridgeApplication; holds a reference to the PluginHost, which outlives it.

    Threads:
    - message thread: the constructor, start, stop, the destructor, broadcastPlugins, uiClosed, sessionEnded,
      parameterChanges, and every
      call of onLog and onStatusChanged (log and statusChanged post there).
    - each connection's own thread (from the WebSocket layer): the connection and message callbacks, and so
      handleText / handleBinary with the answers to "hello", "list", "scan" and errors.
    - a short-lived thread per "getParams" reply: builds and sends it from the list the host gathered.
    - the session requests (load, unload, the editor, state, parameters, programs, presets) go to the
      message thread through lanes, which keeps each session id's requests in order also while one of
      them waits for a plug-in in a worker (a state read, a parameter set, the programs and presets, which
      are made and answered on a loading thread) and lets other ids' requests go on meanwhile.
    - renders (a RenderQueue): render and effect jobs and their reply frames; one session's jobs one at a
      time in arrival order, different sessions' jobs at once on up to PluginHost::concurrentRenders().
      A job holds copies of what it needs (the host, the log sink, its socket and request), never the
      server: after stop a job that has not ended yet runs on without it. queuedUploadBytes is atomic:
      connection threads add to it, jobs take their share off as they start (or are dropped unstarted).
    Locks: connSessionsMutex guards connSessions and sessionOwners and is a leaf lock (nothing else is locked, posted or
    called while it is held). rendersMutex guards the renders pointer only (queueing a job, taking the
    queue away at stop); also a leaf lock. connectionCount is atomic. listening is touched on the message
    thread only.

    The implementation is spread over one file per concern: BridgeServerListener.cpp (listener,
    connections, registry), BridgeServerCatalogue.cpp (dispatch, replies, catalogue messages),
    BridgeServerSessions.cpp (session messages, "uiClosed", "sessionEnded"), BridgeServerParams.cpp (parameter,
    program and preset messages and events), BridgeServerRender.cpp (render messages, binary frames and the render worker).
*/
class BridgeServer
{
public:
    static constexpr int port = 41890;
    static constexpr const char* listenAddress = "127.0.0.1";

    explicit BridgeServer (PluginHost& host);
    ~BridgeServer();

    bool start();
    void stop();

    void broadcastPlugins();
    juce::var buildPluginsMessage() const;
    void uiClosed (const juce::String& sessionId);
    /** Tells every connection that a session ended on its own: {"type":"sessionEnded","sessionId":…,
        "reason":"crashed"|"stopped responding"}. */
    void sessionEnded (const juce::String& sessionId, const juce::String& reason);
    /** Sends a batch of a plug-in's own parameter events: "paramsChanged" to every connection when its
        list changed, "paramChanged" to the connection that loaded the session. Message thread. */
    void parameterChanges (const ParameterChangeFeed::Batch& batch);

    std::function<void (const juce::String&)> onLog;
    std::function<void()> onStatusChanged;

    // Read by the status window.
    std::atomic<int> connectionCount { 0 };
    bool listening = false;

    /** A new outgoing message with its "type" set first; the other keys follow in the order they are set. */
    static juce::DynamicObject::Ptr makeReply (const juce::String& type);
    /** makeReply with "sessionId" as its second key. */
    static juce::DynamicObject::Ptr makeSessionReply (const juce::String& type, const juce::String& sessionId);
    /** Sends one message as a text frame; dropped silently when the socket is gone. Any thread. */
    static void sendJson (std::weak_ptr<ws::WebSocket> socket, const juce::var& message);

    static const juce::StringArray& allowedOrigins();
    static bool checkOrigin (const ws::HeaderMap& requestHeaders);

private:
    // The fuzz targets (fuzz/) drive the dispatch of frames in-process, without a listener.
    friend struct BridgeServerProbe;

    using SocketRef = std::weak_ptr<ws::WebSocket>;
    struct ConnectionContext;

    void onConnection (SocketRef socket, std::shared_ptr<ws::ConnectionState> state);
    void onMessage (ConnectionContext& context, const ws::WebSocketMessage& message);

    void handleText (SocketRef socket, const std::string& connectionId, const std::string& text);
    bool handleSessionMessage (SocketRef socket, const std::string& connectionId, const juce::String& type,
                               const juce::String& sessionId, const juce::var& message);
    // Takes the frame over (the listener moves it out of the connection's read buffer) so that a large
    // upload reaches the render job without being copied.
    bool handleParameterMessage (SocketRef socket, const juce::String& type, const juce::String& sessionId,
                                 const juce::var& message);
    /** "getPrograms", "setProgram", "exportPreset", "importPreset"; false for another type. */
    bool handleProgramMessage (SocketRef socket, const juce::String& type, const juce::String& sessionId,
                               const juce::var& message);
    /** Runs a session request's call in the session's lane where its plug-in's calls belong (on the message
        thread, or a loading thread for a plug-in in a worker: PluginHost::runForSession); the call answers
        the request itself. Any thread. */
    void inSessionOrder (const juce::String& sessionId, std::function<void()> call);
    void handleBinary (SocketRef socket, std::string data);
    void handleRender (SocketRef socket, const juce::String& sessionId, const juce::var& message);
    void queueRenderJob (const juce::String& sessionId, std::function<void()> job);
    void stopRenderJobs();
    void broadcastText (const std::string& text);
    void releaseConnectionSessions (const std::string& connectionId);

    void log (const juce::String& message);
    void statusChanged();

    PluginHost& host;
    std::unique_ptr<ws::WebSocketServer> wsServer;
    std::unique_ptr<RenderQueue> renders;
    std::mutex rendersMutex;
    SessionLanes lanes;
    // Bytes of effect uploads queued for the render worker and not yet started; shared with the jobs,
    // which may outlive the server. See BridgeServerRender.cpp.
    std::shared_ptr<std::atomic<juce::int64>> queuedUploadBytes = std::make_shared<std::atomic<juce::int64>> (0);
    std::map<std::string, std::set<std::string>> connSessions;
    std::map<std::string, SocketRef> sessionOwners;   // the connection that last loaded each session id
    std::mutex connSessionsMutex;

    JUCE_DECLARE_NON_COPYABLE (BridgeServer)
};
