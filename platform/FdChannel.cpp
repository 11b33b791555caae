/*
 * Carries length-prefixed frames over a stream socket, which by itself keeps no message
 * boundaries. A send writes the length, with a descriptor attached if there is one, and then the
 * bytes, holding the lock over both writes. A receive mirrors this: it optionally waits for input,
 * reads the length with its control data, checks it, and then fills the caller's buffer.
 */
#include "FdChannel.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Repeats a partial send or receive (step: bytes done so far -> what the call returned) until size bytes
// have gone; false when the socket is closed or broken.
template <typename Step>
bool whole (size_t size, Step step)
{
    // With size 0 the loop makes no call and succeeds, which is how an empty frame passes on both
    // sides.
    for (size_t done = 0; done < size;)
    {
        const auto n = step (done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means that the peer has closed its end; errno is only meaningful for a
        // negative result.
        if (n <= 0)
            return false;
        done += (size_t) n;
    }
    return true;
}
}

FdChannel::FdChannel (int fd) : descriptor (fd) {}

FdChannel::~FdChannel()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

bool FdChannel::makePair (int& first, int& second)
{
    int fds[2] { -1, -1 };
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    // The caller's variables are written only on success, so they keep their values when this
    // fails.
    first = fds[0];
    second = fds[1];
    return true;
}

void FdChannel::shutDown()
{
    ::shutdown (descriptor, SHUT_RDWR);
}

bool FdChannel::send (const void* data, size_t size, int fdToPass)
{
    // Checked before the cast below, which would otherwise cut a larger size down to 32 bits.
    if (size > maxFrameBytes)
        return false;

    const std::lock_guard<std::mutex> guard (sendLock);
    const auto length = (uint32_t) size;

    // The length goes with the descriptor, in the first write.
    iovec part { const_cast<uint32_t*> (&length), sizeof (length) };
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    // The descriptor has to travel with the length because the receiver offers a control buffer
    // only for that first read; the later plain recv calls could not take it.
    if (fdToPass >= 0)
    {
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        auto* header = CMSG_FIRSTHDR (&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN (sizeof (int));
        std::memcpy (CMSG_DATA (header), &fdToPass, sizeof (int));
    }

    ssize_t sent;
    do sent = ::sendmsg (descriptor, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != (ssize_t) sizeof (length))
        return false;   // a stream socket takes 4 bytes whole unless it is broken

    auto* bytes = static_cast<const uint8_t*> (data);
    return whole (size, [&] (size_t done) { return ::send (descriptor, bytes + done, size - done, MSG_NOSIGNAL); });
}

bool FdChannel::readFully (uint8_t* into, size_t size)
{
    return whole (size, [&] (size_t done) { return ::recv (descriptor, into + done, size - done, 0); });
}

FdChannel::Received FdChannel::receive (std::vector<uint8_t>& frame, int& receivedFd, int timeoutMs)
{
    receivedFd = -1;
    if (timeoutMs >= 0)
    {
        pollfd waiting { descriptor, POLLIN, 0 };
        int ready;
        do ready = ::poll (&waiting, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return Received::timedOut;
        if (ready < 0)
            return Received::closed;
    }

    uint32_t length = 0;
    iovec part { &length, sizeof (length) };
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
    message.msg_control = control;
    message.msg_controllen = sizeof (control);

    ssize_t n;
    do n = ::recvmsg (descriptor, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    while (n < 0 && errno == EINTR);

    for (auto* header = CMSG_FIRSTHDR (&message); header != nullptr; header = CMSG_NXTHDR (&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy (&receivedFd, CMSG_DATA (header), sizeof (int));

    // The failures below go through here, so a descriptor that has already arrived is closed
    // instead of leaked and the caller is left with -1.
    const auto fail = [&receivedFd]
    {
        if (receivedFd >= 0)
            ::close (receivedFd);
        receivedFd = -1;
        return Received::closed;
    };

    if (n <= 0)
        return fail();
    // A signal can cut the read short despite MSG_WAITALL: after 2 of the 4 bytes, readFully
    // fetches the other 2 into the rest of length.
    if ((size_t) n < sizeof (length) && ! readFully (reinterpret_cast<uint8_t*> (&length) + n, sizeof (length) - (size_t) n))
        return fail();
    // Tested before the resize, so a corrupt length cannot ask for up to 4 GiB of memory.
    if (length > maxFrameBytes)
        return fail();

    try { frame.resize (length); }
    catch (const std::bad_alloc&) { return fail(); }

    if (! readFully (frame.data(), length))
        return fail();
    return Received::frame;
}
