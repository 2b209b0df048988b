#include "net/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

namespace vdm {
inline namespace net {

using Clock = std::chrono::steady_clock;

std::string HostAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (family() == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
  if (family() == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  if (!raw || !inet_ntop(family(), raw, buf, sizeof buf)) return {};
  return buf;
}

std::vector<HostAddress> system_resolve(const std::string& host, std::uint16_t port) {
  std::vector<HostAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostAddress h;
    std::memcpy(&h.storage, a->ai_addr, a->ai_addrlen);
    h.length = a->ai_addrlen;
    out.push_back(h);
  }
  freeaddrinfo(res);
  return out;
}

bool is_address_literal(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

struct Lookup {
  std::string host;
  std::uint16_t port = 0;
  Clock::time_point deadline;
  std::function<void(LookupResult)> done;
};

// The pool's shared part: the threads hold it too, so a pool that goes while
// the resolver still holds one of them leaves nothing dangling.
struct NameLookups::State {
  NameLookupLimits limits;
  Resolver resolver;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Lookup> queue;
  std::size_t idle = 0;
  unsigned threads = 0;
  std::multiset<Clock::time_point> running;  // the deadlines of the lookups under way
  bool closing = false;

  // No thread can take a lookup soon: each one is busy, and either the queue
  // is full or every lookup under way has outlived its caller's deadline (the
  // name server is not answering; a new lookup would only wait as long).
  bool full(Clock::time_point now) const {
    const bool thread_free = idle > queue.size() || threads < limits.threads;
    if (thread_free) return false;
    const bool all_stuck = !running.empty() && *running.rbegin() <= now;
    return queue.size() >= limits.queued || all_stuck;
  }

  // Queued lookups whose deadline has passed, taken out (under mu); their
  // callers hear timed_out once the lock is released.
  std::vector<Lookup> take_expired(Clock::time_point now) {
    std::vector<Lookup> out;
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->deadline <= now) {
        out.push_back(std::move(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  static void expire(std::vector<Lookup> jobs) {
    for (auto& j : jobs) j.done(fail(LookupFailure::timed_out));
  }

  static void run(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      ++st->idle;
      st->cv.wait(lk, [&] { return !st->queue.empty() || st->closing; });
      --st->idle;
      auto expired = st->take_expired(Clock::now());
      if (!expired.empty()) {
        lk.unlock();
        expire(std::move(expired));
        lk.lock();
      }
      if (st->queue.empty()) {
        if (st->closing) break;
        continue;
      }
      Lookup job = std::move(st->queue.front());
      st->queue.pop_front();
      auto mine = st->running.insert(job.deadline);
      lk.unlock();
      auto addresses = st->resolver(job.host, job.port);
      if (addresses.empty())
        job.done(fail(LookupFailure::no_address));
      else
        job.done(std::move(addresses));
      lk.lock();
      st->running.erase(mine);
    }
    --st->threads;
  }
};

NameLookups::NameLookups(NameLookupLimits limits, Resolver resolver)
    : st_(std::make_shared<State>()) {
  st_->limits = limits;
  st_->resolver = std::move(resolver);
}

NameLookups::~NameLookups() {
  std::vector<Lookup> left;
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
    left.assign(std::make_move_iterator(st_->queue.begin()),
                std::make_move_iterator(st_->queue.end()));
    st_->queue.clear();
  }
  st_->cv.notify_all();
  State::expire(std::move(left));
}

std::shared_ptr<NameLookups> NameLookups::global() {
  // Never destroyed: at exit a thread may still wait on a stalled resolver.
  static auto* pool = new std::shared_ptr<NameLookups>(std::make_shared<NameLookups>());
  return *pool;
}

void NameLookups::submit(std::string host, std::uint16_t port, Clock::time_point deadline,
                         std::function<void(LookupResult)> done) {
  std::vector<Lookup> expired;
  bool full = false;
  {
    std::lock_guard lk(st_->mu);
    const auto now = Clock::now();
    expired = st_->take_expired(now);
    full = st_->full(now);
    if (!full) {
      st_->queue.push_back(Lookup{std::move(host), port, deadline, std::move(done)});
      // Idle threads each take one job; a job beyond them needs a new thread.
      if (st_->queue.size() > st_->idle && st_->threads < st_->limits.threads) {
        ++st_->threads;
        std::thread(&State::run, st_).detach();
      }
    }
  }
  st_->cv.notify_one();
  State::expire(std::move(expired));
  if (full) done(fail(LookupFailure::pool_full));
}

LookupResult NameLookups::resolve(std::string host, std::uint16_t port,
                                  Clock::time_point deadline) {
  // Shared with the lookup, which may answer after this caller gave up.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LookupResult> result;
  };
  auto answer = std::make_shared<Answer>();
  submit(std::move(host), port, deadline, [answer](LookupResult r) {
    std::lock_guard lk(answer->mu);
    if (!answer->result) answer->result = std::move(r);
    answer->cv.notify_all();
  });
  std::unique_lock lk(answer->mu);
  if (!answer->cv.wait_until(lk, deadline, [&] { return answer->result.has_value(); }))
    return fail(LookupFailure::timed_out);
  return std::move(*answer->result);
}

std::size_t NameLookups::running() const {
  std::lock_guard lk(st_->mu);
  return st_->running.size();
}

}  // namespace net
}  // namespace vdm
