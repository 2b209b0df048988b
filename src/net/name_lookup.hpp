// Name lookups on a few threads of their own, for every connection the
// launcher makes: the HTTP client's and the world pings'. The system resolver
// cannot be interrupted: a name server that never answers holds the thread
// that asked it until glibc's own timeouts end (a minute or more). Here that
// costs only these threads, never the runtime's blocking pool, which carries
// every transfer and file job; the caller waits only as long as its own limit
// allows. When every thread is held and the queue is full, or every thread is
// held by a lookup that has outlived its caller (the name server is not
// answering), a lookup fails at once instead of adding to the pile.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace net {

// One address of a name, with the port asked for.
struct HostAddress {
  sockaddr_storage storage{};  // an AF_INET or AF_INET6 socket address
  socklen_t length = 0;        // the used part of `storage`
  int family() const { return storage.ss_family; }
  std::string text() const;  // numeric, without the port ("10.0.0.1", "::1")
};

enum class LookupFailure {
  no_address,  // the resolver answered with no address (or an error)
  timed_out,   // the caller's deadline passed first
  pool_full,   // every lookup thread is held: the queue is full, or each is stuck
};

using LookupResult = Result<std::vector<HostAddress>, LookupFailure>;

// What answers a lookup: the system resolver, or a stand-in of a test.
using Resolver = std::function<std::vector<HostAddress>(const std::string& host, std::uint16_t port)>;

// getaddrinfo's IPv4 and IPv6 stream addresses in its order; empty on failure.
std::vector<HostAddress> system_resolve(const std::string& host, std::uint16_t port);

// True when `host` is an IPv4 or IPv6 address written out (brackets allowed
// around IPv6), which needs no lookup.
bool is_address_literal(const std::string& host);

struct NameLookupLimits {
  unsigned threads = 16;     // lookups running at once, each on a thread kept for the next
  std::size_t queued = 256;  // lookups waiting for a thread; one more fails at once
};

class NameLookups {
 public:
  explicit NameLookups(NameLookupLimits limits = {}, Resolver resolver = system_resolve);
  ~NameLookups();  // threads still held by the resolver end when it lets them go
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The launcher's one pool (16 threads, 256 waiting), never destroyed.
  static std::shared_ptr<NameLookups> global();

  // Starts a lookup; `done` runs once, on a lookup thread or within this call:
  // with the addresses, no_address, pool_full at once, or timed_out for a
  // lookup still queued at `deadline` (dropped unrun). A lookup already
  // running at its deadline finishes on its thread and gives its result late;
  // a caller that stopped waiting ignores it.
  void submit(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
              std::function<void(LookupResult)> done);

  // The same, waited for on the calling thread until `deadline` at most.
  LookupResult resolve(std::string host, std::uint16_t port,
                       std::chrono::steady_clock::time_point deadline);

  // Lookups the resolver holds now (tests).
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace net
}  // namespace vdm
