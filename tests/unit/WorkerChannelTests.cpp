// The pieces a plug-in worker is driven through: frames and a descriptor over the control channel, a
// shared-memory area seen through two mappings, and futex wake-ups between threads.
#include "platform/FdChannel.h"
#include "platform/Futex.h"
#include "platform/SharedMemory.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace
{
struct Pair
{
    Pair()
    {
        int a = -1, b = -1;
        EXPECT_TRUE (FdChannel::makePair (a, b));
        first = std::make_unique<FdChannel> (a);
        second = std::make_unique<FdChannel> (b);
    }
    std::unique_ptr<FdChannel> first, second;
};
}

// Frames arrive whole and in order, from empty to larger than a socket buffer (written while the other
// side reads, as a large plug-in state is).
TEST (FdChannel, FramesArriveWholeAndInOrder)
{
    Pair pair;
    std::vector<uint8_t> big (8 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (uint8_t) (i * 7);

    std::thread writer ([&]
    {
        EXPECT_TRUE (pair.first->send ("", 0));
        EXPECT_TRUE (pair.first->send (big.data(), big.size()));
        EXPECT_TRUE (pair.first->send ("abc", 3));
    });

    std::vector<uint8_t> frame;
    int fd = 0;
    ASSERT_EQ (pair.second->receive (frame, fd, 5000), FdChannel::Received::frame);
    EXPECT_TRUE (frame.empty());
    EXPECT_EQ (fd, -1);
    ASSERT_EQ (pair.second->receive (frame, fd, 5000), FdChannel::Received::frame);
    EXPECT_EQ (frame, big);
    ASSERT_EQ (pair.second->receive (frame, fd, 5000), FdChannel::Received::frame);
    EXPECT_EQ (std::string (frame.begin(), frame.end()), "abc");
    writer.join();

    EXPECT_EQ (pair.second->receive (frame, fd, 50), FdChannel::Received::timedOut);
}

// A shared-memory area passed along with a frame is the same memory on both sides.
TEST (FdChannel, APassedAreaIsTheSameMemory)
{
    Pair pair;
    auto area = SharedMemory::create (1 << 20, "test-area");
    ASSERT_NE (area, nullptr);
    ASSERT_TRUE (pair.first->send ("x", 1, area->fd()));

    std::vector<uint8_t> frame;
    int fd = -1;
    ASSERT_EQ (pair.second->receive (frame, fd, 5000), FdChannel::Received::frame);
    ASSERT_GE (fd, 0);
    EXPECT_NE (fd, area->fd());
    auto mapped = SharedMemory::adopt (fd);
    ASSERT_NE (mapped, nullptr);
    ASSERT_EQ (mapped->size(), area->size());

    std::memcpy (static_cast<char*> (area->data()) + 1000, "shared", 6);
    EXPECT_EQ (std::memcmp (static_cast<char*> (mapped->data()) + 1000, "shared", 6), 0);
    EXPECT_EQ (static_cast<char*> (mapped->data())[(1 << 20) - 1], 0) << "zero-filled";
}

// A peer that is gone: sending fails (no SIGPIPE kills the test), receiving reports the channel closed,
// and a receive blocked in another thread returns on shutDown.
TEST (FdChannel, AGonePeerIsAClosedChannelNotASignal)
{
    Pair pair;
    pair.second.reset();
    std::vector<uint8_t> frame (1 << 16);
    int fd = -1;
    EXPECT_FALSE (pair.first->send (frame.data(), frame.size()) && pair.first->send (frame.data(), frame.size()));
    EXPECT_EQ (pair.first->receive (frame, fd, 1000), FdChannel::Received::closed);

    Pair idle;
    std::atomic<bool> returned { false };
    std::thread reader ([&] { idle.second->receive (frame, fd); returned = true; });
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_FALSE (returned);
    idle.second->shutDown();
    reader.join();
    EXPECT_TRUE (returned);
}

// A frame whose length is beyond the bound is a broken stream, not an allocation of that size.
TEST (FdChannel, AnAbsurdLengthIsAClosedChannel)
{
    Pair pair;
    const uint32_t length = 0xfffffff0u;
    ASSERT_EQ (::write (pair.first->fd(), &length, sizeof (length)), (ssize_t) sizeof (length));
    std::vector<uint8_t> frame;
    int fd = -1;
    EXPECT_EQ (pair.second->receive (frame, fd, 1000), FdChannel::Received::closed);
}

// A waiter sleeps until the word changes and is woken; a wait on a word that already differs returns at
// once; a wait with nobody to wake it ends at its timeout.
TEST (Futex, WakesAWaiterAndTimesOut)
{
    auto area = SharedMemory::create (4096, "test-futex");
    ASSERT_NE (area, nullptr);
    auto& word = *new (area->data()) std::atomic<uint32_t> (0);

    const auto start = std::chrono::steady_clock::now();
    Futex::wait (word, 0, 30000);
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (25));

    const auto before = std::chrono::steady_clock::now();
    Futex::wait (word, 1, 5000000);
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (1));

    std::thread waker ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        word.store (1);
        Futex::wakeAll (word);
    });
    const auto waiting = std::chrono::steady_clock::now();
    while (word.load() == 0)
        Futex::wait (word, 0, 5000000);
    EXPECT_LT (std::chrono::steady_clock::now() - waiting, std::chrono::seconds (2));
    waker.join();
}
