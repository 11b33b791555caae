// Session messages ("load", "unload", "openUI", "closeUI", "getState", "noteOn", "noteOff") and the
// "uiClosed" and "sessionEnded" events.
#include "BridgeServer.h"
#include "WireJson.h"
#include "app/PluginHost.h"

// Turns one connection's session messages into host calls and sends the answers back to its
// socket. Load, UI, state and unload requests are queued for the message thread, so the handler
// returns before their work is done and the reply follows later; notes go straight to the host and
// get no reply. Load and unload also update two shared maps under connSessionsMutex before the
// host call is queued. True means the type was handled here, false leaves the message to the
// caller. The two events at the end are broadcast, not sent to the session's owner.
bool BridgeServer::handleSessionMessage (SocketRef socket, const std::string& connectionId, const juce::String& type,
                                         const juce::String& sessionId, const juce::var& message)
{
    // Queued lambdas capture this pointer and not the server, so the host must outlive every call
    // still waiting.
    auto* hostPtr = &host;

    if (type == "load")
    {
        const auto pluginId = message.getProperty ("pluginId", "").toString();
        const auto state = message.getProperty ("state", "").toString();
        {
            // Both entries exist before the load can run or fail. Loading an id again makes the
            // newer socket its owner. The block ends the lock before anything is queued.
            std::lock_guard<std::mutex> guard (connSessionsMutex);
            connSessions[connectionId].insert (sessionId.toStdString());
            sessionOwners[sessionId.toStdString()] = socket;
        }

        juce::MessageManager::callAsync ([hostPtr, socket, sessionId, pluginId, state]
        {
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
                });
        });
        return true;
    }

    if (type == "openUI" || type == "closeUI")
    {
        // The type is a reference that may be gone when the lambda runs, so the choice is captured
        // as a bool.
        const bool open = type == "openUI";
        juce::MessageManager::callAsync ([hostPtr, socket, sessionId, open]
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
        juce::MessageManager::callAsync ([hostPtr, socket, sessionId]
        {
            juce::Logger::writeToLog ("getState: begin " + sessionId);
            auto reply = makeSessionReply ("state", sessionId);
            // Asked after the state: a session whose plug-in fails while giving it has ended by then.
            const auto state = hostPtr->getStateBase64 (sessionId);
            reply->setProperty ("ok", hostPtr->hasSession (sessionId));
            juce::Logger::writeToLog ("getState: got " + juce::String (state.length()) + " b64 chars");
            reply->setProperty ("state", state);
            sendJson (socket, juce::var (reply.get()));
            juce::Logger::writeToLog ("getState: sent");
        });
        return true;
    }

    if (type == "noteOn" || type == "noteOff")
    {
        // A message without these fields means pitch 60 at velocity 100, for noteOff as well.
        const int pitch = (int) message.getProperty ("pitch", 60);
        const int velocity = (int) message.getProperty ("vel", 100);
        // Skipping the queue keeps notes from waiting behind slow work there, but a note sent
        // right after a load can reach the host first.
        host.sendNote (sessionId, type == "noteOn", pitch, velocity);
        return true;
    }

    if (type == "unload")
    {
        {
            // The entries go whether or not the host's unload succeeds. Using find avoids creating
            // an empty entry for an unknown connection.
            std::lock_guard<std::mutex> guard (connSessionsMutex);
            if (auto found = connSessions.find (connectionId); found != connSessions.end())
                found->second.erase (sessionId.toStdString());
            sessionOwners.erase (sessionId.toStdString());
        }

        juce::MessageManager::callAsync ([hostPtr, socket, sessionId]
        {
            const bool ok = hostPtr->unloadSession (sessionId);
            auto reply = makeSessionReply ("unloaded", sessionId);
            reply->setProperty ("ok", ok);
            sendJson (socket, juce::var (reply.get()));
        });
        return true;
    }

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
