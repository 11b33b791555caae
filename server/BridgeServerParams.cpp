// Parameter messages ("getParams", "setParam"), programs and presets ("getPrograms", "setProgram",
// "exportPreset", "importPreset") and the "paramChanged" and "paramsChanged" events.
#include "BridgeServer.h"
#include "WireJson.h"
#include "app/PluginHost.h"
#include "platform/WebSocket.h"
#include <charconv>

namespace
{
/** A normalised value as the double nearest the float's shortest decimal, so 0.3 is sent as 0.3 rather
    than 0.30000001192092896 (JUCE's writer may still show a 16th digit: 0.8333333000000001). */
juce::var wireValue (float value)
{
    char text[32] {};
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // float: 0.1f gives "0.1". That fits well within 31 characters, so the error code is not
    // looked at.
    const auto written = std::to_chars (text, text + sizeof (text) - 1, value);
    // to_chars writes no terminator; the string built from the written range supplies the one
    // strtod needs.
    return std::strtod (std::string (text, written.ptr).c_str(), nullptr);
}

juce::var describe (const PluginInstance::ParameterInfo& info)
{
    // The keys are made once: building an Identifier looks its text up in JUCE's global string pool.
    static const juce::Identifier id ("id"), index ("index"), name ("name"), shortName ("shortName"),
        units ("units"), defaultValue ("default"), stepCount ("stepCount"), flags ("flags"),
        automatable ("automatable"), bypass ("bypass"), readOnly ("readOnly"), list ("list"), hidden ("hidden"),
        programChange ("programChange"), value ("value"), text ("text"), steps ("steps");

    juce::DynamicObject::Ptr entry (new juce::DynamicObject());
    // Ids are unsigned 32-bit, so they go out as 64-bit: 4294967295 would become -1 as an int.
    entry->setProperty (id, (juce::int64) info.id);
    entry->setProperty (index, info.index);
    entry->setProperty (name, info.name);
    // Without controller info the key is left out altogether, so a client can tell "not known"
    // from an empty short name. The four flags below follow the same rule.
    if (info.hasControllerInfo)
        entry->setProperty (shortName, info.shortName);
    entry->setProperty (units, info.units);
    entry->setProperty (defaultValue, wireValue (info.defaultValue));
    entry->setProperty (stepCount, info.stepCount);

    juce::DynamicObject::Ptr flagSet (new juce::DynamicObject());
    flagSet->setProperty (automatable, info.automatable);
    flagSet->setProperty (bypass, info.bypass);
    if (info.hasControllerInfo)
    {
        flagSet->setProperty (readOnly, info.readOnly);
        flagSet->setProperty (list, info.list);
        flagSet->setProperty (hidden, info.hidden);
        flagSet->setProperty (programChange, info.programChange);
    }
    entry->setProperty (flags, juce::var (flagSet.get()));

    entry->setProperty (value, wireValue (info.value));
    entry->setProperty (text, info.text);
    // A list with more values than the host lists by text has none: its "steps" are left out, not empty.
    if (info.list && ! info.stepTexts.isEmpty())
    {
        juce::Array<juce::var> stepTexts;
        for (const auto& step : info.stepTexts)
            stepTexts.add (step);
        entry->setProperty (steps, stepTexts);
    }
    return juce::var (entry.get());
}

} // namespace

bool BridgeServer::handleParameterMessage (SocketRef socket, const juce::String& type, const juce::String& sessionId,
                                           const juce::var& message)
{
    auto* hostPtr = &host;

    if (type == "getParams")
    {
        // This form of post keeps the session's lane occupied until done is called, which lets the
        // host deliver the list later without the next request overtaking it.
        lanes.post (sessionId, [hostPtr, socket, sessionId] (const SessionLanes::Done& done)
        {
            hostPtr->getParameters (sessionId, [socket, sessionId, done] (bool ok, std::vector<PluginInstance::ParameterInfo> parameters)
            {
                // The lane moves on once the list is gathered, before the reply is written. The
                // reply to a setParam sent right after can therefore reach the client ahead of
                // "params".
                done();
                // Thousands of parameters take longer to write out than a frame of the message thread, so the
                // reply is built and sent by a short-lived thread of its own.
                auto list = std::make_shared<std::vector<PluginInstance::ParameterInfo>> (std::move (parameters));
                // Captures only copies and the weak socket, nothing of the server, since the
                // thread may still be running when the server is gone.
                juce::Thread::launch ([socket, sessionId, ok, list]
                {
                    auto reply = makeSessionReply ("params", sessionId);
                    reply->setProperty ("ok", ok);
                    juce::Array<juce::var> entries;
                    entries.ensureStorageAllocated ((int) list->size());
                    for (const auto& info : *list)
                        entries.add (describe (info));
                    reply->setProperty ("params", entries);
                    // "params" is present on failure as well, so a client must look at "ok" and
                    // not at whether the key exists.
                    if (! ok)
                        reply->setProperty ("error", "No such session");
                    sendJson (socket, juce::var (reply.get()));
                });
            });
        });
        return true;
    }

    if (type == "setParam")
    {
        const auto givenId = message.getProperty ("id", {});
        const auto value = message.getProperty ("value", {});
        const auto text = message.getProperty ("text", {});

        auto reply = makeSessionReply ("param", sessionId);
        // Echoes the id just as it was sent, so a refusal can be matched to its request even when
        // the id is unreadable. Once parsed, the number replaces it.
        reply->setProperty ("id", givenId);
        const auto refuse = [&] (const juce::String& error)
        {
            reply->setProperty ("ok", false);
            reply->setProperty ("error", error);
            sendJson (socket, juce::var (reply.get()));
        };

        // Everything checkable without the plug-in is checked here, before queueing. A refusal is
        // therefore sent at once and may overtake answers to earlier requests still waiting in the
        // lane.
        juce::uint32 id = 0;
        if (! WireJson::readParameterId (givenId, id))
        { refuse ("\"id\" must be a parameter id (a whole number from 0 to 4294967295)"); return true; }
        reply->setProperty ("id", (juce::int64) id);

        // A "value" that is there wins over "text", even when it is of the wrong type: "value":
        // true with a good "text" is refused, not taken as text.
        const bool byValue = ! value.isVoid() && ! value.isUndefined();
        if (byValue && ! (value.isInt() || value.isInt64() || value.isDouble()))
            { refuse ("\"value\" must be a number"); return true; }
        if (! byValue && ! text.isString())
            { refuse ("setParam needs a \"value\" (a number from 0 to 1) or a \"text\""); return true; }

        const auto number = byValue ? (double) value : 0.0;
        const auto asText = text.toString();
        inSessionOrder (sessionId, [hostPtr, socket, sessionId, id, byValue, number, asText, reply]
        {
            // A number beyond float's range is clamped like any other out-of-range value; one that is
            // not finite at all is refused by the instance.
            const auto clamped = std::isfinite (number) ? juce::jlimit (0.0, 1.0, number) : number;
            // After clamping, 1.7 is set as 1.0 and -0.2 as 0.0. Text is handed over as it is, for
            // the host to interpret.
            const auto result = byValue ? hostPtr->setParameter (sessionId, id, (float) clamped)
                                        : hostPtr->setParameterText (sessionId, id, asText);
            reply->setProperty ("ok", result.ok);
            if (result.ok)
            {
                // Value and text come from the host's result, not from the request, so the client
                // should show these rather than what it sent.
                reply->setProperty ("value", wireValue (result.value));
                reply->setProperty ("text", result.text);
            }
            else
            {
                reply->setProperty ("error", result.error);
            }
            sendJson (socket, juce::var (reply.get()));
        });
        return true;
    }

    // Types not known here are passed down the chain; false in the end means that neither method
    // recognised the message, and nothing has been answered.
    return handleProgramMessage (socket, type, sessionId, message);
}

bool BridgeServer::handleProgramMessage (SocketRef socket, const juce::String& type, const juce::String& sessionId,
                                         const juce::var& message)
{
    auto* hostPtr = &host;

    /** Sends reply with "ok" and, when error is not empty, "error" added. */
    const auto answer = [socket] (juce::DynamicObject::Ptr reply, const juce::String& error)
    {
        // An empty error text means success, which is why the strings returned by setProgram,
        // getPresetFile and setPresetFile can be passed straight in.
        reply->setProperty ("ok", error.isEmpty());
        if (error.isNotEmpty())
            reply->setProperty ("error", error);
        sendJson (socket, juce::var (reply.get()));
    };

    if (type == "getPrograms")
    {
        inSessionOrder (sessionId, [hostPtr, answer, sessionId]
        {
            PluginInstance::Programs programs;
            // When the session is not found the reply still carries "current" and "programs",
            // filled from whatever the Programs object then holds.
            const bool found = hostPtr->getPrograms (sessionId, programs);
            auto reply = makeSessionReply ("programs", sessionId);
            reply->setProperty ("current", programs.current);
            juce::Array<juce::var> names;
            for (const auto& name : programs.names)
                names.add (name);
            reply->setProperty ("programs", names);
            answer (reply, found ? juce::String() : juce::String ("No such session"));
        });
        return true;
    }

    if (type == "setProgram")
    {
        const auto given = message.getProperty ("index", {});
        auto reply = makeSessionReply ("program", sessionId);
        reply->setProperty ("index", given);
        const auto index = (double) given;
        // Strings and booleans fail the type test, 2.5 differs from its floor, NaN is unequal to
        // itself, and infinity exceeds the bound. What passes is whole and at most 1000000000 in
        // size, so the cast to int below cannot overflow.
        if (! (given.isInt() || given.isInt64() || given.isDouble()) || index != std::floor (index) || std::abs (index) > 1.0e9)
        {
            answer (reply, "\"index\" must be a program's place in the list (a whole number from 0)");
            return true;
        }
        inSessionOrder (sessionId, [hostPtr, answer, reply, sessionId, index]
        {
            // The reply made before queueing already has the requested index; only "ok" and a
            // possible error are added here.
            answer (reply, hostPtr->setProgram (sessionId, (int) index));
        });
        return true;
    }

    if (type == "exportPreset")
    {
        inSessionOrder (sessionId, [hostPtr, answer, sessionId]
        {
            juce::MemoryBlock file;
            const auto error = hostPtr->getPresetFile (sessionId, file);
            auto reply = makeSessionReply ("preset", sessionId);
            // Set on failure too, encoding whatever the block holds then; "ok" decides whether it
            // is a preset.
            reply->setProperty ("preset", juce::Base64::toBase64 (file.getData(), file.getSize()));
            answer (reply, error);
        });
        return true;
    }

    if (type == "importPreset")
    {
        auto reply = makeSessionReply ("presetImported", sessionId);
        const auto given = message.getProperty ("preset", {});
        juce::MemoryOutputStream decoded;
        // Decoding happens on the calling thread, so bad input never takes a turn in the lane. The
        // size test is needed for an empty string, which has nothing wrong with it as base64 but
        // yields no file.
        if (! given.isString() || ! juce::Base64::convertFromBase64 (decoded, given.toString()) || decoded.getDataSize() == 0)
        {
            answer (reply, "\"preset\" must be a .vstpreset file in base64");
            return true;
        }
        // Shared because the call is stored in a std::function, which must be copyable; copies of
        // it then share one block instead of duplicating the file.
        auto file = std::make_shared<juce::MemoryBlock> (decoded.getData(), decoded.getDataSize());
        inSessionOrder (sessionId, [hostPtr, answer, reply, sessionId, file]
        {
            answer (reply, hostPtr->setPresetFile (sessionId, *file));
        });
        return true;
    }

    return false;
}

void BridgeServer::parameterChanges (const ParameterChangeFeed::Batch& batch)
{
    using Kind = PluginInstance::ParameterEvent::Kind;

    // Goes to every connection and comes before the owner lookup, so it is sent even when nobody
    // owns the session. It carries no list: a client has to ask again with getParams.
    if (batch.listChanged)
        broadcastText (WireJson::toString (juce::var (makeSessionReply ("paramsChanged", batch.sessionId).get())));

    if (batch.changes.empty())
        return;

    SocketRef owner;
    {
        // Held just long enough to copy the weak socket reference. Building and sending the
        // message come after, as nothing may be called out to under this lock.
        std::lock_guard<std::mutex> guard (connSessionsMutex);
        const auto found = sessionOwners.find (batch.sessionId.toStdString());
        // With no owner the changes are dropped, not kept for a later connection.
        if (found == sessionOwners.end())
            return;
        owner = found->second;
    }

    static const juce::Identifier id ("id"), value ("value"), text ("text"), gesture ("gesture");
    juce::Array<juce::var> changes;
    changes.ensureStorageAllocated ((int) batch.changes.size());
    for (const auto& change : batch.changes)
    {
        juce::DynamicObject::Ptr entry (new juce::DynamicObject());
        entry->setProperty (id, (juce::int64) change.id);
        // An entry has either "value" and "text" or "gesture", never both. A knob drag in one
        // batch could read: gesture "begin", value 0.4, value 0.5, gesture "end", in the order the
        // batch holds them.
        if (change.kind == Kind::value)
        {
            entry->setProperty (value, wireValue (change.value));
            entry->setProperty (text, change.text);
        }
        else
        {
            entry->setProperty (gesture, change.kind == Kind::gestureBegin ? "begin" : "end");
        }
        changes.add (juce::var (entry.get()));
    }
    auto message = makeSessionReply ("paramChanged", batch.sessionId);
    message->setProperty ("changes", changes);
    // Should the owner have disconnected since the lookup, the weak reference no longer locks and
    // the message is dropped.
    sendJson (owner, juce::var (message.get()));
}

void BridgeServer::inSessionOrder (const juce::String& sessionId, std::function<void()> call)
{
    // In the session's lane, and where its plug-in's calls belong (a loading thread for one in a worker).
    auto* hostPtr = &host;
    // The call itself knows nothing of the lane: done goes to runForSession along with it, so the
    // lane stays occupied even when the call is carried out on another thread. A done that was
    // never called would hold up the session's later requests.
    lanes.post (sessionId, [hostPtr, sessionId, call = std::move (call)] (const SessionLanes::Done& done)
    {
        hostPtr->runForSession (sessionId, call, done);
    });
}
