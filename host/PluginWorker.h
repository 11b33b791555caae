#pragma once
#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "InProcessInstance.h"
#include "WorkerBlock.h"
#include "WorkerMessage.h"
#include "platform/FdChannel.h"
#include "platform/SharedMemory.h"

/*  The plug-in worker: this program started in its worker mode (main() picks it before the application
    object exists, so the single-instance hand-over never sees a worker) to hold one plug-in instance for
    one session of the bridge. The bridge drives it through OutOfProcessInstance; see WorkerMessage for
    the control messages and WorkerBlock for the shared block. Inside, the plug-in is an
    InProcessInstance, so it is hosted exactly as in the bridge itself.

    The worker opens no X connection until the plug-in's editor is first shown: JUCE connects to the
    display only when a window is made. It quits on the "quit" message, when the control channel closes,
    and (through the kernel) when the bridge dies.

    Threads:
    - the main thread runs JUCE's message loop: every control message except ping and quit is handled
      there, in order, and answered from there (the plug-in's calls happen on its message thread, as in
      the bridge).
    - the control thread reads the channel: answers ping itself, posts everything else; on a closed
      channel the process exits at once.
    - the processing thread waits on the shared block and processes each block in place, after handing
      the plug-in the parameter changes that came with the block (and flushing them when asked). It
      takes on the scheduling of the bridge's thread that handed the block over (a live block: the audio
      device thread's realtime priority) where the system allows it, and stays as it is where refused.
    - the plug-in's own parameter events go to the bridge as they come, from whichever thread the plug-in
      reports them on (the channel's send keeps frames whole).
    processLock keeps the processing thread out of the instance while the message thread prepares,
    releases, resets, restores state or destroys it, and out of the render area while it is mapped or let go.
*/
class PluginWorker
{
public:
    /** Whether the command line asks for the worker mode. */
    static bool isWorkerCommand (int argc, char** argv);
    /** Runs the worker mode; the process's exit code. */
    static int run (int argc, char** argv);

    static constexpr const char* modeArgument = "--plugin-worker";

private:
    PluginWorker();
    ~PluginWorker();

    void readControl();
    void handle (const WorkerMessage& request, int fd);
    void processBlocks();
    void sendEvent (const PluginInstance::ParameterEvent& event);
    /** Hands the plug-in the block's parameter changes and processes it, in pieces where they fall
        within it, then flushes when the block asks. Processing thread, with processLock held. */
    void processShared (WorkerBlock& shared, int channels, int frames);
    void reply (const juce::MemoryBlock& payload);
    void quit();

    FdChannel channel;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<InProcessInstance> instance;
    std::unique_ptr<SharedMemory> shared;
    std::atomic<WorkerBlock*> block { nullptr };
    std::vector<float*> channelPointers;
    std::unique_ptr<SharedMemory> renderArea; // an offline pass's render area, until release (processLock)
    juce::int64 areaFrames = 0, areaStride = 0;
    std::vector<float*> blockPointers;        // processing thread: where the block's channels lie
    juce::MidiBuffer midi;
    std::vector<float*> piecePointers;        // processing thread: a piece's channels
    juce::MidiBuffer pieceMidi;               // processing thread: a piece's share of midi
    std::mutex processLock;
    std::atomic<bool> quitting { false };
    std::thread controlThread, processThread;

    JUCE_DECLARE_NON_COPYABLE (PluginWorker)
};
