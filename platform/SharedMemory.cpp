/*
 * Creates a descriptor or takes one over, maps it, and gives descriptor and mapping to one object
 * that releases both. On failure the two factories close the descriptor and return null.
 */
#include "SharedMemory.h"
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SharedMemory::SharedMemory (int fd, void* a, size_t b) : descriptor (fd), address (a), bytes (b) {}

SharedMemory::~SharedMemory()
{
    if (address != nullptr)
        ::munmap (address, bytes);
    if (descriptor >= 0)
        ::close (descriptor);
}

namespace
{
void* mapShared (int fd, size_t bytes)
{
    // MAP_FAILED is not a null pointer, so it is translated for the callers' null tests.
    auto* mapped = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
}
}

std::unique_ptr<SharedMemory> SharedMemory::create (size_t bytes, const char* name)
{
    const int fd = ::memfd_create (name, MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;

    void* mapped = nullptr;
    // A new memfd has length zero, so it must be sized before it is mapped.
    if (bytes == 0 || ::ftruncate (fd, (off_t) bytes) != 0 || (mapped = mapShared (fd, bytes)) == nullptr)
    {
        ::close (fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory> (new SharedMemory (fd, mapped, bytes));
}

std::unique_ptr<SharedMemory> SharedMemory::adopt (int fd)
{
    struct stat info {};
    void* mapped = nullptr;
    // The length is read from the descriptor itself, so the other process need not send it.
    if (fd < 0 || ::fstat (fd, &info) != 0 || info.st_size <= 0
        || (mapped = mapShared (fd, (size_t) info.st_size)) == nullptr)
    {
        if (fd >= 0)
            ::close (fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory> (new SharedMemory (fd, mapped, (size_t) info.st_size));
}
