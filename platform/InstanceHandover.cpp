/*
 * Lets a later start of an application reach the instance already running, through a local socket
 * named after the application and the user. The running side serves one client at a time on its
 * own thread, which sleeps until a client connects or the destructor writes to the wake pipe. The
 * later start sends a request and takes any reply in time as acceptance. Outside Linux, listening
 * reports success and notifying reports failure without doing anything.
 */
#include "InstanceHandover.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#if defined(__linux__)
 #include <fcntl.h>
 #include <poll.h>
 #include <sys/socket.h>
 #include <sys/un.h>
 #include <unistd.h>
 #include <cstring>
#endif

namespace
{
constexpr char handoverRequest[] = "show\n";

#if defined(__linux__)
// Fills an abstract-namespace address (leading NUL, no file on disk) and returns its length.
socklen_t makeAddress (const std::string& name, sockaddr_un& address)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux, so a longer name is cut to 106; both sides come through
    // here and cut it alike.
    const auto length = std::min (name.size(), sizeof (address.sun_path) - 2);
    std::memcpy (address.sun_path + 1, name.data(), length);
    // Every counted byte belongs to an abstract name, so the length stops at the name's end: 10
    // characters give the offset of sun_path plus 11. Passing the whole structure's size would
    // name a different endpoint.
    return (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + length);
}
#endif
}

InstanceHandover::InstanceHandover (std::string applicationName) : name (endpointName (applicationName)) {}

std::string InstanceHandover::endpointName (const std::string& applicationName)
{
   #if defined(__linux__)
    return applicationName + "-" + std::to_string ((unsigned long) ::getuid());
   #else
    return applicationName;
   #endif
}

InstanceHandover::~InstanceHandover()
{
   #if defined(__linux__)
    // The thread exists only after a successful listen. It must be woken and joined before the
    // descriptors are closed, since it is still polling them.
    if (thread.joinable())
    {
        const char wake = 1;
        [[maybe_unused]] auto written = ::write (wakeFds[1], &wake, 1);
        thread.join();
    }
    for (int fd : { listenFd, wakeFds[0], wakeFds[1] })
        if (fd >= 0)
            ::close (fd);
   #endif
}

bool InstanceHandover::listen (std::function<void()> callback)
{
   #if defined(__linux__)
    onHandover = std::move (callback);
    listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;

    sockaddr_un address;
    const auto length = makeAddress (name, address);
    // bind fails while another process holds the same name, so a second listener is refused here.
    if (::bind (listenFd, (sockaddr*) &address, length) != 0 || ::listen (listenFd, 4) != 0
        || ::pipe2 (wakeFds, O_CLOEXEC) != 0)
    {
        ::close (listenFd);
        // Reset so that the destructor does not close the same number again.
        listenFd = -1;
        return false;
    }

    thread = std::thread ([this] { run(); });
    return true;
   #else
    (void) callback;
    return true;
   #endif
}

void InstanceHandover::run()
{
   #if defined(__linux__)
    for (;;)
    {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so a shutdown goes ahead of a waiting client.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        const int client = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;

        // Only the same user may raise our window.
        ucred credentials {};
        socklen_t credentialsSize = sizeof (credentials);
        const bool sameUser = ::getsockopt (client, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsSize) == 0
                              && credentials.uid == ::getuid();

        char buffer[16] = {};
        pollfd readable { client, POLLIN, 0 };
        // The wait is limited to one second because a silent client would otherwise hold up both
        // later clients and the destructor's join. One byte of the zeroed buffer stays unused,
        // which keeps the text terminated.
        const bool gotRequest = sameUser && ::poll (&readable, 1, 1000) > 0
                                && ::recv (client, buffer, sizeof (buffer) - 1, 0) > 0
                                && std::strncmp (buffer, handoverRequest, sizeof (handoverRequest) - 1) == 0;
        if (gotRequest)
        {
            // The reply goes out before the callback, so a slow callback does not use up the
            // caller's two-second wait. The callback runs on this thread.
            [[maybe_unused]] auto sent = ::send (client, "ok\n", 3, MSG_NOSIGNAL);
            if (onHandover)
                onHandover();
        }
        ::close (client);
    }
   #endif
}

bool InstanceHandover::notifyRunningInstance (const std::string& applicationName)
{
   #if defined(__linux__)
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    sockaddr_un address;
    const auto length = makeAddress (endpointName (applicationName), address);
    bool accepted = false;
    if (::connect (fd, (sockaddr*) &address, length) == 0
        && ::send (fd, handoverRequest, sizeof (handoverRequest) - 1, MSG_NOSIGNAL) > 0)
    {
        char reply[4] = {};
        pollfd readable { fd, POLLIN, 0 };
        // A connection closed without a reply makes recv return 0, which counts as not accepted.
        accepted = ::poll (&readable, 1, 2000) > 0 && ::recv (fd, reply, sizeof (reply) - 1, 0) > 0;
    }
    ::close (fd);
    return accepted;
   #else
    (void) applicationName;
    return false;
   #endif
}
