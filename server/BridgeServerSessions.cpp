// Session messages ("load", "unload", "openUI", "closeUI", "getState", "noteOn", "noteOff", "midi") and the
// "uiClosed" and "sessionEnded" events.
#include "BridgeServer.h"
#include "WireJson.h"
#include "app/PluginHost.h"

// Turns one parsed session message into calls on the plug-in host and answers on the socket it
// came from. Requests that make, show, save or drop a plug-in go through the session's lane, so
// they run on the message thread in arrival order, while notes and MIDI go straight to the host on
// the calling thread. Load and unload also keep the connection and owner tables, under their
// mutex. The two events at the end are broadcast instead of being sent to one socket.
bool BridgeServer::handleSessionMessage (SocketRef socket, const std::string& connectionId, const juce::String& type,
                                         const juce::String& sessionId, const juce::var& message)
{
    // The queued lambdas run after this call has returned, so they copy what they need; through
    // this pointer they reach the host without capturing the server.
    auto* hostPtr = &host;

    if (type == "load")
    {
        const auto pluginId = message.getProperty ("pluginId", "").toString();
        const auto state = message.getProperty ("state", "").toString();
        {
            // Both tables change under one lock, before the request is queued, so they already
            // name the session while its load still waits. Loading an id again leaves one set
            // entry and makes the newer socket the owner.
            std::lock_guard<std::mutex> guard (connSessionsMutex);
            connSessions[connectionId].insert (sessionId.toStdString());
            sessionOwners[sessionId.toStdString()] = socket;
        }

        lanes.post (sessionId, [hostPtr, socket, sessionId, pluginId, state]
        {
            // The callback's one string has two meanings: the plug-in's name when ok is true, the
            // error text when it is false.
            hostPtr->loadSession (sessionId, pluginId, state,
                [socket, sessionId] (bool ok, const juce::String& nameOrError, bool hasEditor, bool renderOnly)
                {
                    auto reply = makeSessionReply ("loaded", sessionId);
                    reply->setProperty ("ok", ok);
                    if (ok)
                    {
                        reply->setProperty ("name", nameOrError);
                        reply->setProperty ("hasEditor", hasEditor);
                        reply->setProperty ("renderOnly", renderOnly);
                    }
                    else
                    {
                        reply->setProperty ("error", nameOrError);
                    }
                    sendJson (socket, juce::var (reply.get()));
                });   // answered when the plug-in has been made; the next request does not wait for that
        });
        return true;
    }

    if (type == "openUI" || type == "closeUI")
    {
        const bool open = type == "openUI";
        lanes.post (sessionId, [hostPtr, socket, sessionId, open]
        {
            const bool ok = open ? hostPtr->showUI (sessionId) : hostPtr->hideUI (sessionId);
            auto reply = makeSessionReply (open ? "uiShown" : "uiHidden", sessionId);
            reply->setProperty ("ok", ok);
            sendJson (socket, juce::var (reply.get()));
        });
        return true;
    }

    if (type == "getState")
    {
        // A plug-in in a worker gives its state off the message thread; the session's later requests wait
        // for it (the lanes), so an editor that saves and then unloads gets the state first.
        lanes.post (sessionId, [hostPtr, socket, sessionId] (const SessionLanes::Done& done)
        {
            juce::Logger::writeToLog ("getState: begin " + sessionId);
            hostPtr->getState (sessionId, [socket, sessionId, done] (const juce::String& state, bool ok)
            {
                juce::Logger::writeToLog ("getState: got " + juce::String (state.length()) + " b64 chars");
                auto reply = makeSessionReply ("state", sessionId);
                reply->setProperty ("ok", ok);
                reply->setProperty ("state", state);
                sendJson (socket, juce::var (reply.get()));
                juce::Logger::writeToLog ("getState: sent");
                // Comes after the send, so the answer to a following unload cannot overtake the
                // state; without this call the session's later requests would never run.
                done();
            });
        });
        return true;
    }

    if (type == "noteOn" || type == "noteOff")
    {
        const int pitch = (int) message.getProperty ("pitch", 60);
        const int velocity = (int) message.getProperty ("vel", 100);
        // Skips the lane, so a note does not wait behind a getState still in progress. A message
        // without pitch or vel plays 60 at 100.
        host.sendNote (sessionId, type == "noteOn", pitch, velocity);
        return true;
    }

    if (type == "midi")
    {
        // Like the notes, played without an answer; only a refused event is answered.
        MidiControl control;
        bool ignored = false;
        // Three outcomes: an error text is answered, an ignored event is dropped silently, and
        // anything else is played.
        if (const auto error = WireJson::readMidiControl (message, false, control, ignored); error.isNotEmpty())
        {
            auto reply = makeSessionReply ("midi", sessionId);
            reply->setProperty ("ok", false);
            reply->setProperty ("error", error);
            sendJson (socket, juce::var (reply.get()));
        }
        else if (! ignored)
        {
            host.sendMidi (sessionId, control.toMessage());
        }
        return true;
    }

    if (type == "unload")
    {
        {
            std::lock_guard<std::mutex> guard (connSessionsMutex);
            // Looked up with find because operator[] would add an empty set for a connection that
            // has none.
            if (auto found = connSessions.find (connectionId); found != connSessions.end())
                found->second.erase (sessionId.toStdString());
            sessionOwners.erase (sessionId.toStdString());
        }

        lanes.post (sessionId, [hostPtr, socket, sessionId]
        {
            const bool ok = hostPtr->unloadSession (sessionId);
            auto reply = makeSessionReply ("unloaded", sessionId);
            reply->setProperty ("ok", ok);
            sendJson (socket, juce::var (reply.get()));
        });
        return true;
    }

    // Not a session message; false tells the caller that nothing was done or answered.
    return false;
}

void BridgeServer::uiClosed (const juce::String& sessionId)
{
    broadcastText (WireJson::toString (juce::var (makeSessionReply ("uiClosed", sessionId).get())));
}

void BridgeServer::sessionEnded (const juce::String& sessionId, const juce::String& reason)
{
    auto event = makeSessionReply ("sessionEnded", sessionId);
    event->setProperty ("reason", reason);
    broadcastText (WireJson::toString (juce::var (event.get())));
}
