#pragma once
#include <cstddef>
#include <string>

#if defined (__linux__)
 #include <sys/mman.h>
#endif

/*  A hint for large buffers about to be written for the first time. Fresh memory costs a page fault per
    4 KiB page on first touch, and on virtual machines such faults are slow: a 60-second stereo clip is
    over 5000 of them. Asking for huge pages cuts that to a few faults per 2 MiB. A hint only: where the
    system has no such thing (or the buffer is small) nothing changes.

    Header-only and free of JUCE, so that the WebSocket layer can use it as well as the audio code.
    Threads: no state; any thread.
*/
class HugePages
{
public:
    /** Advises huge pages for the whole 4 KiB pages inside [start, start + bytes), if bytes is large
        enough to be worth it. Call it before the buffer is first written. */
    static void advise (void* start, std::size_t bytes) noexcept
    {
       #if defined (__linux__) && defined (MADV_HUGEPAGE)
        constexpr std::size_t page = 4096, worthIt = std::size_t (4) << 20;

        if (bytes < worthIt)
            return;

        const auto first = ((std::size_t) start + page - 1) & ~(page - 1);
        const auto last = ((std::size_t) start + bytes) & ~(page - 1);
        madvise ((void*) first, last - first, MADV_HUGEPAGE);
       #else
        (void) start;
        (void) bytes;
       #endif
    }

    /** Moves text into a new buffer of at least `capacity` bytes whose room is advised as above before
        anything is written to it, for a buffer about to receive a large message. */
    static void grow (std::string& text, std::size_t capacity)
    {
        std::string bigger;
        bigger.reserve (capacity);
        advise (&bigger[0], bigger.capacity());
        bigger.append (text);
        text.swap (bigger);
    }
};
