#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/*  Takes a loopback TCP port away from the program under test: listens on 127.0.0.1:port until
    destroyed. Test thread only. */
class LoopbackPortBlocker
{
public:
    explicit LoopbackPortBlocker (int port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        const int reuse = 1; // the port may still be in TIME_WAIT from the test before
        ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        listening = ::bind (fd, (sockaddr*) &address, sizeof (address)) == 0 && ::listen (fd, 1) == 0;
    }
    ~LoopbackPortBlocker() { release(); }

    bool isListening() const { return listening; }
    void release() { if (fd >= 0) ::close (fd); fd = -1; }

private:
    int fd = -1;
    bool listening = false;
};
