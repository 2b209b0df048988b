#include "services/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "async/runtime.hpp"

namespace vdm::inline services {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Addresses = std::vector<tcp::endpoint>;

// The system resolver's answer in its order; empty on failure.
Addresses resolve_blocking(const std::string& host, std::uint16_t port) {
  Addresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(res);
  return out;
}

struct Lookup {
  std::string host;
  std::uint16_t port = 0;
  Clock::time_point deadline;
  OneShot<Addresses> done;
};

// Up to kLookupThreads threads, started as lookups need them and kept; jobs
// are taken in the order they came.
class LookupPool {
 public:
  // Never destroyed: at exit a thread may still wait on a stalled resolver.
  static LookupPool& global() {
    static LookupPool* pool = new LookupPool();
    return *pool;
  }

  void submit(Lookup job) {
    std::lock_guard lk(mu_);
    drop_expired(Clock::now());
    queue_.push_back(std::move(job));
    // Idle threads each take one job; a job beyond them needs a new thread.
    if (queue_.size() > idle_ && threads_ < kLookupThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  // The jobs at the front whose wait is over; they all came about the same
  // time before later ones, so looking at the front is enough.
  void drop_expired(Clock::time_point now) {
    while (!queue_.empty() && queue_.front().deadline <= now) {
      queue_.front().done.send({});
      queue_.pop_front();
    }
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return !queue_.empty(); });
      --idle_;
      drop_expired(Clock::now());
      if (queue_.empty()) continue;
      Lookup job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job.done.send(resolve_blocking(job.host, job.port));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Lookup> queue_;
  std::size_t idle_ = 0;
  unsigned threads_ = 0;
};

}  // namespace

asio::awaitable<Addresses> lookup_host(std::string host, std::uint16_t port,
                                       Clock::time_point deadline) {
  Lookup job{std::move(host), port, deadline, {}};
  OneShot<Addresses> done = job.done;
  LookupPool::global().submit(std::move(job));
  // (Named, never a temporary inside co_await: GCC 12 destroys those twice.)
  auto received = done.receive();
  co_return co_await std::move(received);
}

}  // namespace vdm::inline services
