// Name lookups on a few threads of their own, for every connection the
// launcher makes: the HTTP client's and the world pings'. The system resolver
// cannot be interrupted: a name server that never answers holds the thread
// that asked it until glibc's own timeouts end (a minute or more). Here that
// costs only these threads, never the runtime's blocking pool, which carries
// every transfer and file job; the caller waits only as long as its own limit
// allows.
//
// Each purpose (the game files, the content feed, the self-update, the status
// page, the world pings) has threads and a queue of its own, so thirty world
// names that never resolve hold the pings' threads and nothing else: the game
// check still looks up its CDN at once, and the status page its site. Within a purpose, the callers
// of one name share one lookup (thirty worlds on one host cost one thread). A name whose lookup
// outlived every caller waiting for it is stuck: that purpose's later lookups of it fail at once,
// taking no thread, until it is tried again `retry_stuck_after` later (an answer with addresses,
// however late, clears it sooner). When every thread of a purpose is held and its queue is full, or
// every one of them is held by a stuck lookup, a new name fails at once instead of adding to the
// pile. An answer with addresses is given again for a while without asking
// (`keep_answers`); an answer with none is never kept.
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

// What a lookup is for; each purpose has its own threads and bounds.
enum class LookupPurpose : std::uint8_t {
  game_files,    // the game check, the update and its objects (the CDN)
  content_feed,  // the content feed
  self_update,   // the launcher's release document and package
  status_page,   // the game web site's page of player counts
  world_pings,   // the world status's TCP pings
};
inline constexpr std::size_t kLookupPurposes = 5;

enum class LookupFailure {
  no_address,  // the resolver answered with no address (or an error)
  timed_out,   // the caller's deadline passed first
  pool_full,   // every lookup thread of the purpose is held: the queue is full, or each is stuck
  name_stuck,  // a lookup of the name outlived its callers lately: not asked again yet
};

using LookupResult = Result<std::vector<HostAddress>, LookupFailure>;

// What answers a lookup: the system resolver, or a stand-in of a test.
using Resolver =
    std::function<std::vector<HostAddress>(const std::string& host, std::uint16_t port)>;

// getaddrinfo's IPv4 and IPv6 stream addresses in its order; empty on failure.
std::vector<HostAddress> system_resolve(const std::string& host, std::uint16_t port);

// True when `host` is an IPv4 or IPv6 address written out (brackets allowed
// around IPv6), which needs no lookup.
bool is_address_literal(const std::string& host);

// One purpose's share of the lookups.
struct LookupBound {
  unsigned threads = 1;     // names looked up at once, each on a thread kept for the next
  std::size_t queued = 16;  // names waiting for a thread; one more fails at once
  // How long an answer with addresses is given again without asking the
  // name server; 0 keeps none.
  std::chrono::milliseconds keep_answers{0};
};

struct NameLookupLimits {
  // Sixteen threads in all, as many as the one shared pool had; the world
  // pings have the most, for feeds of many worlds on many hosts. Answers
  // are kept as long as libcurl keeps its own (60 s): every request looks
  // its names up here, so a run of thousands of objects would otherwise ask
  // the name server once an object. The world pings keep none: a ping
  // times its lookup too.
  static constexpr std::chrono::milliseconds kKeepAnswers{60000};
  LookupBound game_files{.threads = 4, .queued = 64, .keep_answers = kKeepAnswers};
  LookupBound content_feed{.threads = 2, .queued = 8, .keep_answers = kKeepAnswers};
  LookupBound self_update{.threads = 2, .queued = 8, .keep_answers = kKeepAnswers};
  LookupBound status_page{.threads = 2, .queued = 8, .keep_answers = kKeepAnswers};
  LookupBound world_pings{.threads = 6, .queued = 256};
  // How long a stuck name fails at once before it is asked again: half the
  // page's status rhythm (60 s), so each status round tries it once, and a
  // download's retries within it do not each wait out the connect limit.
  std::chrono::milliseconds retry_stuck_after{30000};

  const LookupBound& of(LookupPurpose p) const;
  // The same bound for every purpose (tests).
  static NameLookupLimits each(LookupBound bound);
};

class NameLookups {
 public:
  explicit NameLookups(NameLookupLimits limits = {}, Resolver resolver = system_resolve);
  ~NameLookups();  // threads still held by the resolver end when it lets them go
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The launcher's one set of lookup threads (default limits), never destroyed.
  static std::shared_ptr<NameLookups> global();

  // Starts a lookup, or joins the one of the same name under way for the same
  // purpose; `done` runs once, on a lookup thread or within this call: with
  // the addresses, no_address, pool_full or name_stuck at once, or timed_out
  // for a lookup still queued at `deadline` (dropped unrun when no caller
  // waits for it any more). A lookup already running at its deadline
  // finishes on its thread and gives its result late; a caller that stopped
  // waiting ignores it.
  void submit(LookupPurpose purpose, std::string host, std::uint16_t port,
              std::chrono::steady_clock::time_point deadline,
              std::function<void(LookupResult)> done);

  // The same, waited for on the calling thread until `deadline` at most.
  LookupResult resolve(LookupPurpose purpose, std::string host, std::uint16_t port,
                       std::chrono::steady_clock::time_point deadline);

  // Lookups the resolver holds now, in all or for one purpose (tests).
  std::size_t running() const;
  std::size_t running(LookupPurpose purpose) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace net
}  // namespace vdm
