#include "PluginScanWorker.h"
#include "WorkerMessage.h"
#include "platform/CrashSignals.h"
#include "platform/FdChannel.h"
#include "platform/Utf8Locale.h"
#include "platform/WorkerProcess.h"
#include <juce_audio_processors/juce_audio_processors.h>
#include <cstring>
#include <unistd.h>

bool PluginScanWorker::isScanCommand (int argc, char** argv)
{
    return argc >= 3 && std::strcmp (argv[1], modeArgument) == 0;
}

int PluginScanWorker::run (int argc, char** argv)
{
    WorkerProcess::dieWithParent ((pid_t) std::atoi (argv[2]));
    CrashSignals::dieBySignalOnFault();   // the bridge lists a file whose scan crashed by the missing reply
    (void) argc;
    Utf8Locale::install();   // plug-in names and paths as the bridge's own scan would read them

    // Ready before the request comes: the bridge starts a worker ahead, while it still scans the file
    // before.
    const juce::ScopedJuceInitialiser_GUI juce;   // a message thread for the plug-in; no display yet
    FdChannel channel (WorkerProcess::channelDescriptor);
    std::vector<uint8_t> frame;
    int fd = -1;
    WorkerMessage request;
    if (channel.receive (frame, fd) != FdChannel::Received::frame || ! WorkerMessage::decode (frame, request)
        || request.kind != WorkerMessage::Kind::scan)
        ::_exit (2);
    if (fd >= 0)
        ::close (fd);

    juce::MemoryInputStream in (request.payload, false);
    const auto file = in.readString();

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, file);

    juce::XmlElement descriptions ("PLUGINS");
    for (auto* description : found)
        descriptions.addChildElement (description->createXml().release());

    juce::MemoryBlock answer;
    juce::MemoryOutputStream out (answer, false);
    out.writeString (descriptions.toString (juce::XmlElement::TextFormat().withoutHeader().singleLine()));
    out.flush();

    const auto bytes = WorkerMessage::encode (WorkerMessage::Kind::reply, answer);
    channel.send (bytes.data(), bytes.size());
    ::_exit (0);   // leaves the module loaded: see the class comment
}
