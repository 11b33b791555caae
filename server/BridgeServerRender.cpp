// Render messages: "render" (a text frame), the binary "renderFx" upload, the render worker's jobs and
// their reply frames.
#include "BridgeServer.h"
#include "WireJson.h"
#include "audio/RenderRequest.h"
#include "app/PluginHost.h"
#include "platform/LogDelivery.h"
#include "platform/WebSocket.h"
#include "platform/WebSocketServer.h"
#include <cmath>
#include <cstdlib>

namespace
{
/** JUCE's reading of the value as a double, or the default when the key is missing or the number is not
    finite (JUCE's parser reads 1e999 as infinity). */
double readNumber (const juce::var& object, const juce::Identifier& key, double fallback)
{
    const auto number = (double) object.getProperty (key, fallback);
    return std::isfinite (number) ? number : fallback;
}

/** A number read as an int: truncated toward zero, clamped while still a double so nothing overflows. */
int readInt (const juce::var& object, const juce::Identifier& key, int fallback)
{
    return (int) juce::jlimit (-2147483648.0, 2147483647.0, readNumber (object, key, fallback));
}

/** The optional "automation" key: [{"id": parameter id, "points": [{"t": seconds, "v": value}]}]. Anything but
    an array means no lanes; a lane whose points are not an array has none, a point that is not an object
    or whose t or v is not a number is left out (the player drops values that are not finite). The error
    text, when a lane has no readable id. */
juce::String readAutomation (const juce::var& message, std::vector<AutomationLane>& lanes)
{
    const auto* given = message.getProperty ("automation", {}).getArray();
    if (given == nullptr)
        return {};
    lanes.reserve ((size_t) given->size());
    for (int i = 0; i < given->size(); ++i)
    {
        const auto& lane = given->getReference (i);
        AutomationLane read;
        if (! WireJson::readParameterId (lane.getProperty ("id", {}), read.id))
            return "Automation lane " + juce::String (i) + " has no parameter id";
        if (const auto* points = lane.getProperty ("points", {}).getArray())
        {
            read.points.reserve ((size_t) points->size());
            for (const auto& point : *points)
            {
                const auto t = point.getProperty ("t", {}), v = point.getProperty ("v", {});
                const auto isNumber = [] (const juce::var& x) { return x.isInt() || x.isInt64() || x.isDouble(); };
                if (isNumber (t) && isNumber (v))
                    read.points.push_back ({ (double) t, (float) (double) v });
            }
        }
        lanes.push_back (std::move (read));
    }
    return {};
}

/** The optional "midi" key of "render": short MIDI events (see WireJson::readMidiControl) with a time "t" in
    seconds. Anything but an array means none; events with a number that is not finite are left out. The
    error text of the first event refused, with its place in the array. */
juce::String readMidiControls (const juce::var& message, std::vector<MidiControl>& controls)
{
    const auto* given = message.getProperty ("midi", {}).getArray();
    if (given == nullptr)
        return {};
    controls.reserve ((size_t) given->size());
    for (int i = 0; i < given->size(); ++i)
    {
        MidiControl control;
        bool ignored = false;
        if (const auto error = WireJson::readMidiControl (given->getReference (i), true, control, ignored); error.isNotEmpty())
            return "MIDI event " + juce::String (i) + ": " + error;
        if (! ignored)
            controls.push_back (control);
    }
    return {};
}

/** One binary frame: the header's length (unsigned 32-bit, little-endian), the header's JSON, the payload.
    The frame goes out as one message written from two buffers, the header's and the payload's own, so the
    payload (a whole WAV file) is never copied; the socket keeps it until written. Dropped silently when
    the socket is gone. May throw std::bad_alloc. */
void sendFrame (std::weak_ptr<ws::WebSocket> socketRef, const juce::var& header, std::shared_ptr<const juce::MemoryBlock> payload)
{
    auto socket = socketRef.lock();
    if (socket == nullptr)
        return;

    const auto text = WireJson::toString (header);
    const auto length = (juce::uint32) text.size();

    std::string head;
    head.reserve (4 + text.size());
    for (int shift = 0; shift < 32; shift += 8)
        head.push_back ((char) ((length >> shift) & 0xff));
    head += text;

    const auto* bytes = payload->getData();
    const auto size = payload->getSize();
    socket->sendBinary (std::move (head), std::move (payload), bytes, size);
}

/** How many bytes of effect uploads may wait for the render worker at once. Each waiting upload keeps its
    whole payload (up to the 1 GiB message limit) until its job starts, and a client can queue uploads
    faster than renders finish. Two maximal uploads may wait, but no more than a quarter of the machine's
    memory, and never less than one maximal upload, so a single upload of any accepted size can always
    queue behind a running render. BRIDGE_MAX_QUEUED_UPLOAD_BYTES sets another bound (tests reach it
    with small uploads). */
juce::int64 maxQueuedUploadBytes()
{
    static const juce::int64 bound = []
    {
        if (const auto* text = std::getenv ("BRIDGE_MAX_QUEUED_UPLOAD_BYTES"))
            return juce::jmax ((juce::int64) 0, juce::String (text).getLargeIntValue());

        const auto message = (juce::int64) ws::WebSocketServer::kDefaultMaxMessageSize;
        const auto quarterOfMemory = (juce::int64) juce::SystemStats::getMemorySizeInMegabytes() * 1024 * 1024 / 4;
        return juce::jmin (2 * message, juce::jmax (message, quarterOfMemory));
    }();
    return bound;
}

/** An upload's share of the queued bytes, given back once: when its job starts, or when a job that never
    started is dropped. */
class QueuedUpload
{
public:
    QueuedUpload (std::shared_ptr<std::atomic<juce::int64>> counter, juce::int64 bytes)
        : queued (std::move (counter)), size (bytes) {}
    ~QueuedUpload() { release(); }

    void release()
    {
        if (queued != nullptr)
            *queued -= size;
        queued.reset();
    }

private:
    std::shared_ptr<std::atomic<juce::int64>> queued;
    juce::int64 size;
    JUCE_DECLARE_NON_COPYABLE (QueuedUpload)
};

/** What a job needs besides its host call. Never the server: a job may outlive it at shut-down. */
struct RenderJob
{
    std::weak_ptr<ws::WebSocket> socket;
    juce::String sessionId, requestId;
    LogDelivery::Sink log;
    const char* doneLine;     // "Rendered " or "Processed "
    const char* failedLine;   // "Render failed (" or "Fx processing failed ("
};

/** Runs the host call, answers with one "render" frame (also on failure, then without payload) and
    logs the result line. Render worker. */
void runJob (const RenderJob& job, const std::function<juce::MemoryBlock (juce::String&)>& hostCall)
{
    juce::String error;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto wav = std::make_shared<juce::MemoryBlock> (hostCall (error));
    const auto renderMs = (int) (juce::Time::getMillisecondCounterHiRes() - started);
    const auto wavBytes = (juce::int64) wav->getSize();

    const auto reply = [&]
    {
        auto header = BridgeServer::makeReply ("render");
        header->setProperty ("requestId", job.requestId);
        header->setProperty ("sessionId", job.sessionId);
        header->setProperty ("ok", error.isEmpty());
        header->setProperty ("renderMs", renderMs);
        if (error.isNotEmpty())
            header->setProperty ("error", error);
        sendFrame (job.socket, juce::var (header.get()), std::move (wav));
    };

    try
    {
        reply();
    }
    catch (const std::bad_alloc&)
    {
        // The result is there but the frame that carries it is not: answer with the failure instead.
        wav = std::make_shared<juce::MemoryBlock>();
        error = "Not enough memory for this render";
        reply();
    }

    const auto dash = juce::String::fromUTF8 (" \xe2\x80\x94 ");
    LogDelivery::deliver (job.log, error.isEmpty()
        ? job.doneLine + job.sessionId + dash + juce::String (wavBytes / 1024) + " KB in " + juce::String (renderMs) + " ms"
        : job.failedLine + job.sessionId + "): " + error);
}
}

void BridgeServer::handleRender (SocketRef socket, const juce::String& sessionId, const juce::var& message)
{
    RenderRequest request;
    request.bpm = readNumber (message, "bpm", 120.0);
    request.sampleRate = readNumber (message, "sampleRate", 44100.0);
    request.durationSec = readNumber (message, "durationSec", 0.0);
    request.tailSec = readNumber (message, "tailSec", 6.0);

    // Anything but an array means no notes; an element that is not an object is a note of defaults.
    if (const auto* notes = message.getProperty ("notes", {}).getArray())
    {
        request.notes.reserve ((size_t) notes->size());
        for (const auto& note : *notes)
            request.notes.push_back ({ readInt (note, "p", 60), readNumber (note, "s", 0.0),
                                       readNumber (note, "d", 1.0), readInt (note, "v", 100) });
    }

    RenderJob job { socket, sessionId, message.getProperty ("requestId", "").toString(), onLog, "Rendered ", "Render failed (" };
    auto error = readAutomation (message, request.automation);
    if (error.isEmpty())
        error = readMidiControls (message, request.midi);
    if (error.isNotEmpty())
    {
        runJob (job, [error] (juce::String& failure) { failure = error; return juce::MemoryBlock(); });
        return;
    }
    queueRenderJob (sessionId, [hostPtr = &host, job = std::move (job), request = std::move (request)]
    {
        runJob (job, [&] (juce::String& error) { return hostPtr->render (job.sessionId, request, error); });
    });
}

void BridgeServer::handleBinary (SocketRef socket, std::string data)
{
    // Malformed frames are dropped without a trace: no reply, no log line.
    if (data.size() < 8)
        return;

    const auto* bytes = reinterpret_cast<const juce::uint8*> (data.data());
    const auto headerLength = (juce::uint64) juce::ByteOrder::littleEndianInt (bytes);
    if (headerLength + 4 > (juce::uint64) data.size())
        return;

    const auto header = WireJson::parse (data.data() + 4, (size_t) headerLength);
    if (header.getProperty ("type", "").toString() != "renderFx")
        return;

    const auto sessionId = header.getProperty ("sessionId", "").toString();
    const auto requestId = header.getProperty ("requestId", "").toString();
    const auto tailSec = readNumber (header, "tailSec", 4.0);

    RenderJob job { socket, sessionId, requestId, onLog, "Processed ", "Fx processing failed (" };
    std::vector<AutomationLane> automation;
    if (const auto error = readAutomation (header, automation); error.isNotEmpty())
    {
        runJob (job, [error] (juce::String& failure) { failure = error; return juce::MemoryBlock(); });
        return;
    }
    // The whole frame, taken over as it is (no copy); the WAV file starts behind the header.
    std::shared_ptr<const std::string> payload;
    const auto payloadOffset = 4 + (size_t) headerLength;
    const auto payloadSize = data.size() - 4 - (size_t) headerLength;

    // Counted and checked in one step, so uploads arriving together on several connections cannot all
    // pass the check.
    const auto queuedBefore = (*queuedUploadBytes += (juce::int64) payloadSize) - (juce::int64) payloadSize;
    auto share = std::make_shared<QueuedUpload> (queuedUploadBytes, (juce::int64) payloadSize);
    if (queuedBefore > 0 && queuedBefore + (juce::int64) payloadSize > maxQueuedUploadBytes())
    {
        share.reset();
        runJob (job, [] (juce::String& error) { error = "Too many uploads waiting to be processed"; return juce::MemoryBlock(); });
        return;
    }
    try
    {
        payload = std::make_shared<const std::string> (std::move (data));
    }
    catch (const std::bad_alloc&)
    {
        runJob (job, [] (juce::String& error) { error = "Not enough memory for this render"; return juce::MemoryBlock(); });
        return;
    }

    juce::Logger::writeToLog ("recv: renderFx " + sessionId + " (" + juce::String ((juce::int64) (payloadSize / 1024)) + " KB)");

    queueRenderJob (sessionId, [hostPtr = &host, job = std::move (job), payload, payloadOffset, payloadSize, tailSec, share,
                     automation = std::move (automation)]() mutable
    {
        share->release();
        runJob (job, [&] (juce::String& error)
        {
            // The upload is let go as soon as it has been decoded.
            return hostPtr->renderFx (job.sessionId, payload->data() + payloadOffset, payloadSize, tailSec, automation, error,
                                      [&payload] { payload.reset(); });
        });
    });
}

void BridgeServer::queueRenderJob (const juce::String& sessionId, std::function<void()> job)
{
    const std::lock_guard<std::mutex> guard (rendersMutex);
    if (renders != nullptr)
        renders->add (sessionId, std::move (job));
}

void BridgeServer::stopRenderJobs()
{
    std::unique_ptr<RenderQueue> stopping;
    {
        const std::lock_guard<std::mutex> guard (rendersMutex);
        stopping = std::move (renders);
    }
    if (stopping == nullptr)
        return;

    // A running render now ends at its next block without waiting for this (the message) thread, which
    // it would otherwise need for the plug-in's prepareToPlay. Jobs not yet started are dropped unanswered.
    host.stopOfflinePasses();

    // A job still running after this (possibly inside a plug-in) is left running, never killed.
    if (! stopping->stop (15000))
        juce::Logger::writeToLog ("A render is still running at exit; left running");
}
