#pragma once
#include <cstddef>
#include <memory>

/*  An anonymous shared-memory area made with memfd (so it is not bound by the size of /dev/shm), mapped
    into this process. Its descriptor can be passed to another process (FdChannel), which maps the same
    pages with adopt. Pages are only backed once touched, so a large area costs what is used.

    Threads: made and destroyed on one thread; the mapped bytes are shared by whoever the owner lets use
    them (the owner orders the access, e.g. with Futex wake-ups).
*/
class SharedMemory
{
public:
    ~SharedMemory();

    /** A new area of bytes bytes, zero-filled; null when the system refuses. */
    static std::unique_ptr<SharedMemory> create (size_t bytes, const char* name);
    /** Maps the area behind a descriptor received from another process; takes the descriptor over (it is
        closed on failure too). Null when it cannot be mapped. */
    static std::unique_ptr<SharedMemory> adopt (int fd);

    void* data() const { return address; }
    size_t size() const { return bytes; }
    /** The descriptor, to pass to another process; stays owned here. */
    int fd() const { return descriptor; }

private:
    SharedMemory (int fd, void* address, size_t bytes);

    int descriptor = -1;
    void* address = nullptr;
    size_t bytes = 0;

    SharedMemory (const SharedMemory&) = delete;
    SharedMemory& operator= (const SharedMemory&) = delete;
};
