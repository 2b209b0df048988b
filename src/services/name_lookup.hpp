// Name lookups for the world pings, on a few threads of their own. The system
// resolver cannot be interrupted: a resolver that never answers holds the
// thread that asked it until its own timeouts end. Here that costs only these
// threads, never the runtime's blocking pool, which carries every transfer and
// file job of the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vdm::inline services {

// Threads that run lookups; lookups beyond them wait in a queue.
inline constexpr unsigned kLookupThreads = 16;

// The system resolver's addresses for host:port (IPv4 and IPv6), in the order
// it gives them; empty when the lookup fails. A lookup still queued when
// `deadline` passes is dropped without running, so a stalled resolver never
// builds up a backlog; one already running finishes on its thread and its
// result is dropped. The caller bounds its own wait with the same deadline.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace vdm::inline services
