#include "net/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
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

const LookupBound& NameLookupLimits::of(LookupPurpose p) const {
  switch (p) {
    case LookupPurpose::game_files: return game_files;
    case LookupPurpose::content_feed: return content_feed;
    case LookupPurpose::self_update: return self_update;
    case LookupPurpose::status_page: return status_page;
    case LookupPurpose::world_pings: return world_pings;
  }
  return game_files;
}

NameLookupLimits NameLookupLimits::each(LookupBound bound) {
  NameLookupLimits l;
  l.game_files = l.content_feed = l.self_update = l.status_page = l.world_pings = bound;
  return l;
}

namespace {

// The addresses with `port` in place of the one the resolver was asked for:
// callers of one name on other ports share its lookup.
std::vector<HostAddress> with_port(std::vector<HostAddress> addresses, std::uint16_t port) {
  for (HostAddress& a : addresses) {
    if (a.family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    if (a.family() == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
  return addresses;
}

struct Waiter {
  std::uint16_t port = 0;
  Clock::time_point deadline;
  std::function<void(LookupResult)> done;
};

// Answers that go out once the lock is released.
struct Answers {
  std::vector<std::pair<Waiter, LookupResult>> due;
  void add(Waiter w, LookupResult r) { due.emplace_back(std::move(w), std::move(r)); }
  void give() {
    for (auto& [w, r] : due) w.done(std::move(r));
    due.clear();
  }
};

// One name's lookup, queued or running, and the callers waiting for it.
struct PendingName {
  std::uint16_t port = 0;  // asked of the resolver: the first caller's
  bool running = false;
  Clock::time_point latest;  // the latest deadline of any caller that joined
  std::vector<Waiter> waiters;
};

// One purpose's threads, queue and names.
struct Pool {
  LookupBound bound;
  std::condition_variable cv;
  std::map<std::string, PendingName> names;        // every lookup queued or running
  std::deque<std::string> queue;                   // names waiting for a thread, oldest first
  std::map<std::string, Clock::time_point> stuck;  // names failing at once, until then
  struct Kept {
    std::vector<HostAddress> addresses;  // the resolver's answer
    Clock::time_point until;             // given again until then
  };
  std::map<std::string, Kept> kept;  // answers with addresses, for bound.keep_answers
  std::size_t idle = 0;
  unsigned threads = 0;
  std::size_t running = 0;

  // Callers of queued names whose deadline passed hear timed_out; a name
  // nobody waits for any more leaves the queue unrun.
  void expire(Clock::time_point now, Answers& out) {
    for (auto it = queue.begin(); it != queue.end();) {
      PendingName& n = names.at(*it);
      std::erase_if(n.waiters, [&](Waiter& w) {
        if (w.deadline > now) return false;
        out.add(std::move(w), fail(LookupFailure::timed_out));
        return true;
      });
      if (n.waiters.empty()) {
        names.erase(*it);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The answer kept for `host`, if its time is not over.
  const std::vector<HostAddress>* kept_answer(const std::string& host, Clock::time_point now) {
    auto it = kept.find(host);
    if (it == kept.end()) return nullptr;
    if (it->second.until > now) return &it->second.addresses;
    kept.erase(it);
    return nullptr;
  }

  // A running lookup that outlived every caller marks its name stuck.
  bool outlived(const PendingName& n, Clock::time_point now) const {
    return n.running && n.latest <= now;
  }

  // No thread can take a new name soon: each one is busy, and either the
  // queue is full or every lookup under way has outlived its callers (the
  // name server is not answering; a new lookup would only wait as long).
  bool full(Clock::time_point now) const {
    const bool thread_free = idle > queue.size() || threads < bound.threads;
    if (thread_free) return false;
    if (queue.size() >= bound.queued) return true;
    bool all_stuck = running > 0;
    for (const auto& [host, n] : names)
      if (n.running && !outlived(n, now)) all_stuck = false;
    return all_stuck;
  }
};

}  // namespace

// The lookups' shared part: the threads hold it too, so a NameLookups that
// goes while the resolver still holds one of them leaves nothing dangling.
struct NameLookups::State {
  NameLookupLimits limits;
  Resolver resolver;
  mutable std::mutex mu;
  Pool pools[kLookupPurposes];
  bool closing = false;

  Pool& pool(LookupPurpose p) { return pools[static_cast<std::size_t>(p)]; }

  // Under mu: whether `host` fails at once as stuck, noting a lookup that
  // has outlived its callers since the last look; a stuck time that is over
  // is forgotten, so the name is asked again.
  bool is_stuck(Pool& p, const std::string& host, Clock::time_point now) {
    if (auto it = p.stuck.find(host); it != p.stuck.end()) {
      if (it->second > now) return true;
      p.stuck.erase(it);  // tried again: joins the lookup still under way, if any
      return false;
    }
    auto it = p.names.find(host);
    if (it == p.names.end() || !p.outlived(it->second, now)) return false;
    p.stuck[host] = now + limits.retry_stuck_after;
    return true;
  }

  // Under mu: the lookup of `host` ended; its callers' answers, and whether
  // the name is stuck from here on.
  void finish(Pool& p, const std::string& host, std::vector<HostAddress> addresses, Answers& out) {
    PendingName n = std::move(p.names.at(host));
    p.names.erase(host);
    const auto now = Clock::now();
    std::erase_if(p.stuck, [&](const auto& e) { return e.second <= now; });  // kept small
    std::erase_if(p.kept, [&](const auto& e) { return e.second.until <= now; });
    if (!addresses.empty())
      p.stuck.erase(host);  // the name server answers again
    else if (n.latest <= now)
      p.stuck[host] = now + limits.retry_stuck_after;
    if (!addresses.empty() && p.bound.keep_answers.count() > 0)
      p.kept[host] = {addresses, now + p.bound.keep_answers};
    for (Waiter& w : n.waiters) {
      if (addresses.empty())
        out.add(std::move(w), fail(LookupFailure::no_address));
      else
        out.add(std::move(w), with_port(addresses, w.port));
    }
  }

  static void run(std::shared_ptr<State> st, LookupPurpose purpose) {
    Pool& p = st->pool(purpose);
    std::unique_lock lk(st->mu);
    for (;;) {
      ++p.idle;
      p.cv.wait(lk, [&] { return !p.queue.empty() || st->closing; });
      --p.idle;
      Answers answers;
      p.expire(Clock::now(), answers);
      if (!answers.due.empty()) {
        lk.unlock();
        answers.give();
        lk.lock();
      }
      if (p.queue.empty()) {
        if (st->closing) break;
        continue;
      }
      const std::string host = std::move(p.queue.front());
      p.queue.pop_front();
      PendingName& n = p.names.at(host);
      n.running = true;
      ++p.running;
      const std::uint16_t port = n.port;
      lk.unlock();
      auto addresses = st->resolver(host, port);
      lk.lock();
      --p.running;
      st->finish(p, host, std::move(addresses), answers);
      lk.unlock();
      answers.give();
      lk.lock();
    }
    --p.threads;
  }
};

NameLookups::NameLookups(NameLookupLimits limits, Resolver resolver)
    : st_(std::make_shared<State>()) {
  st_->limits = limits;
  st_->resolver = std::move(resolver);
  for (std::size_t i = 0; i < kLookupPurposes; ++i)
    st_->pools[i].bound = limits.of(static_cast<LookupPurpose>(i));
}

NameLookups::~NameLookups() {
  Answers left;
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
    for (Pool& p : st_->pools) {
      for (const std::string& host : p.queue) {
        for (Waiter& w : p.names.at(host).waiters)
          left.add(std::move(w), fail(LookupFailure::timed_out));
        p.names.erase(host);
      }
      p.queue.clear();
    }
  }
  for (Pool& p : st_->pools) p.cv.notify_all();
  left.give();
}

std::shared_ptr<NameLookups> NameLookups::global() {
  // Never destroyed: at exit a thread may still wait on a stalled resolver.
  static auto* lookups = new std::shared_ptr<NameLookups>(std::make_shared<NameLookups>());
  return *lookups;
}

void NameLookups::submit(LookupPurpose purpose, std::string host, std::uint16_t port,
                         Clock::time_point deadline, std::function<void(LookupResult)> done) {
  Answers answers;
  std::optional<LookupFailure> refused;
  Pool& p = st_->pool(purpose);
  {
    std::lock_guard lk(st_->mu);
    const auto now = Clock::now();
    p.expire(now, answers);
    Waiter me{port, deadline, std::move(done)};
    if (const auto* kept = p.kept_answer(host, now)) {
      answers.add(std::move(me), with_port(*kept, port));
    } else if (st_->is_stuck(p, host, now)) {
      refused = LookupFailure::name_stuck;
    } else if (auto it = p.names.find(host); it != p.names.end()) {
      it->second.latest = std::max(it->second.latest, deadline);
      it->second.waiters.push_back(std::move(me));
    } else if (p.full(now)) {
      refused = LookupFailure::pool_full;
    } else {
      PendingName& n = p.names[host];
      n.port = port;
      n.latest = deadline;
      n.waiters.push_back(std::move(me));
      p.queue.push_back(std::move(host));
      // Idle threads each take one name; a name beyond them needs a new thread.
      if (p.queue.size() > p.idle && p.threads < p.bound.threads) {
        ++p.threads;
        std::thread(&State::run, st_, purpose).detach();
      }
    }
    if (refused) answers.add(std::move(me), fail(*refused));
  }
  p.cv.notify_one();
  answers.give();
}

LookupResult NameLookups::resolve(LookupPurpose purpose, std::string host, std::uint16_t port,
                                  Clock::time_point deadline) {
  // Shared with the lookup, which may answer after this caller gave up.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LookupResult> result;
  };
  auto answer = std::make_shared<Answer>();
  submit(purpose, std::move(host), port, deadline, [answer](LookupResult r) {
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
  std::size_t n = 0;
  for (const Pool& p : st_->pools) n += p.running;
  return n;
}

std::size_t NameLookups::running(LookupPurpose purpose) const {
  std::lock_guard lk(st_->mu);
  return st_->pools[static_cast<std::size_t>(purpose)].running;
}

}  // namespace net
}  // namespace vdm
