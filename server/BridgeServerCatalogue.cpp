// Dispatch of text frames, the reply primitives, and the catalogue messages.
#include "BridgeServer.h"
#include "WireJson.h"
#include "app/PluginHost.h"
#include "platform/ProductInfo.h"
#include "platform/WebSocket.h"
#include "platform/WebSocketServer.h"

// Routes each text frame by its "type" to an immediate reply, to a call posted to the message
// thread, or to the render, session and parameter handlers. Replies are built as counted objects
// and leave through sendJson, so a handler needs only a weak socket reference and the reply
// object. The plug-in list has one builder, used both for a "list" request and for the broadcast.
// Broadcasts go through wsServer and do nothing while it is null.
juce::DynamicObject::Ptr BridgeServer::makeReply (const juce::String& type)
{
    juce::DynamicObject::Ptr reply (new juce::DynamicObject());
    reply->setProperty ("type", type);
    return reply;
}

juce::DynamicObject::Ptr BridgeServer::makeSessionReply (const juce::String& type, const juce::String& sessionId)
{
    auto reply = makeReply (type);
    reply->setProperty ("sessionId", sessionId);
    return reply;
}

// The lock keeps the socket alive for the length of the send. When the socket has already gone,
// the message is dropped and the caller is not told.
void BridgeServer::sendJson (SocketRef socketRef, const juce::var& message)
{
    if (auto socket = socketRef.lock())
        socket->sendText (WireJson::toString (message));
}

namespace
{
juce::var makeHello()
{
    juce::DynamicObject::Ptr capabilities (new juce::DynamicObject());
    capabilities->setProperty ("vst3", true);
    capabilities->setProperty ("clap", false);
    capabilities->setProperty ("render", true);
    capabilities->setProperty ("ui", true);

    auto reply = BridgeServer::makeReply ("hello");
    reply->setProperty ("app", ProductInfo::name);
    reply->setProperty ("version", ProductInfo::version);
    reply->setProperty ("os", ProductInfo::osName());
    reply->setProperty ("capabilities", juce::var (capabilities.get()));
    return juce::var (reply.get());
}
}

void BridgeServer::handleText (SocketRef socket, const std::string& connectionId, const std::string& text)
{
    const auto message = WireJson::parse (text);
    const auto type = message.getProperty ("type", "").toString();

    // A frame without a "type" reads as an empty string here, so it is logged too before it ends
    // in the error reply.
    if (type != "noteOn" && type != "noteOff" && type != "list")
    {
        // The first 200 characters, from at most the first 4096 bytes cut at a character's start.
        auto bytes = std::min<size_t> (text.size(), 4096);
        // A byte of the form 10xxxxxx continues a character. If a three-byte character starts at
        // 4095, text[4096] is such a byte, so the cut moves back to 4095 and the whole character
        // is left out. The first test stops text being read at its end when the full frame is
        // taken.
        while (bytes < text.size() && bytes > 0 && ((unsigned char) text[bytes] & 0xc0) == 0x80)
            --bytes;
        const auto frameText = juce::String::createStringFromData (text.data(), (int) bytes); // not UTF-8: byte by byte
        juce::Logger::writeToLog ("recv: " + frameText.substring (0, 200));
    }

    if (type == "hello")
    {
        sendJson (socket, makeHello());
        return;
    }

    if (type == "list")
    {
        sendJson (socket, buildPluginsMessage());
        return;
    }

    if (type == "scan")
    {
        const bool rescan = (bool) message.getProperty ("rescan", false);
        // The posted call captures the host and not this, so it never touches the server; the host
        // must still exist when it runs.
        auto* hostPtr = &host;
        juce::MessageManager::callAsync ([hostPtr, rescan] { hostPtr->startScan (rescan); });
        // Sent without waiting for the posted call, so it confirms the request and not that
        // scanning has begun.
        sendJson (socket, juce::var (makeReply ("scanStarted").get()));
        return;
    }

    const auto sessionId = message.getProperty ("sessionId", "").toString();
    if (type == "render")
    {
        handleRender (socket, sessionId, message);
        return;
    }

    // A true result ends the dispatch. Only a type that both handlers decline reaches the error
    // reply below.
    if (handleSessionMessage (socket, connectionId, type, sessionId, message))
        return;
    if (handleParameterMessage (socket, type, sessionId, message))
        return;

    auto reply = makeReply ("error");
    reply->setProperty ("message", "unknown message type: " + type);
    sendJson (socket, juce::var (reply.get()));
}

juce::var BridgeServer::buildPluginsMessage() const
{
    auto reply = makeReply ("plugins");
    reply->setProperty ("scanning", host.isScanning());
    reply->setProperty ("scanningFile", host.getCurrentScanFile());

    // The keys are made once: building an Identifier looks its text up in JUCE's global string pool.
    static const juce::Identifier id ("id"), name ("name"), vendor ("vendor"), version ("version"),
                                  format ("format"), isInstrument ("isInstrument"), file ("file");
    // A local copy, so the reserved size and the loop work from the same list.
    const auto plugins = host.getKnownPlugins();
    juce::Array<juce::var> entries;
    entries.ensureStorageAllocated (plugins.size());
    for (const auto& description : plugins)
    {
        juce::DynamicObject::Ptr entry (new juce::DynamicObject());
        entry->setProperty (id, description.createIdentifierString());
        entry->setProperty (name, description.name);
        entry->setProperty (vendor, description.manufacturerName);
        entry->setProperty (version, description.version);
        entry->setProperty (format, description.pluginFormatName);
        entry->setProperty (isInstrument, description.isInstrument);
        entry->setProperty (file, description.fileOrIdentifier);
        entries.add (juce::var (entry.get()));
    }
    reply->setProperty ("plugins", entries);
    return juce::var (reply.get());
}

void BridgeServer::broadcastPlugins()
{
    // Tested before the list is built, to spare that work; broadcastText tests again because
    // parameterChanges also calls it directly.
    if (wsServer == nullptr)
        return;

    broadcastText (WireJson::toString (buildPluginsMessage()));
}

void BridgeServer::broadcastText (const std::string& text)
{
    if (wsServer == nullptr)
        return;

    for (const auto& client : wsServer->getClients())
        client->sendText (text);
}
