#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

/*  One end of a local stream socket (a socketpair between this process and a child) carrying frames: a
    32-bit length and that many bytes. A frame may carry one file descriptor along (SCM_RIGHTS), which is
    how a shared-memory area reaches the other process. Writes never raise SIGPIPE: a peer that is gone
    is a failed send.

    Threads: send from any thread (frames never interleave: sendLock); receive from one thread at a time;
    shutDown from any thread, to make a blocked receive return.
*/
class FdChannel
{
public:
    /** Takes the descriptor over. */
    explicit FdChannel (int fd);
    ~FdChannel();

    /** A connected pair of descriptors, both closed on exec; false on failure. */
    static bool makePair (int& first, int& second);

    bool send (const void* data, size_t size, int fdToPass = -1);

    enum class Received { frame, closed, timedOut };
    /** Reads one frame into frame; a descriptor that came with it goes to receivedFd (else -1), owned by
        the caller. timeoutMs bounds the wait for the frame to begin (negative: no bound). closed also
        covers a broken or malformed stream. */
    Received receive (std::vector<uint8_t>& frame, int& receivedFd, int timeoutMs = -1);

    /** Ends both directions; the peer and any blocked receive here see the channel closed. */
    void shutDown();

    int fd() const { return descriptor; }

    static constexpr uint32_t maxFrameBytes = 1u << 30;

private:
    bool readFully (uint8_t* into, size_t size);

    const int descriptor;
    std::mutex sendLock;

    FdChannel (const FdChannel&) = delete;
    FdChannel& operator= (const FdChannel&) = delete;
};
