/*
 * Numbers connections from an atomic counter; fetch_add returns the value before the increment, so
 * concurrent constructors get different ids.
 */
#include "ConnectionState.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace ws
{

namespace
{
std::atomic<std::uint64_t> nextConnectionId{0};
}

ConnectionState::ConnectionState(std::string remoteIp, int remotePort)
    : id_(std::to_string(nextConnectionId.fetch_add(1))), remoteIp_(std::move(remoteIp)), remotePort_(remotePort)
{
}

} // namespace ws
