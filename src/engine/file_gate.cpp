#include "engine/file_gate.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "async/runtime.hpp"
#include "base/debug_assert.hpp"

namespace vdm {
inline namespace engine {
namespace {

// The keys held, each with the jobs waiting for it in the order they came.
class KeyedGate {
 public:
  // A job that finds the key free takes it without a channel: only one
  // that must wait makes one.
  asio::awaitable<void> acquire(const std::string& key) {
    std::optional<OneShot<Unit>> turn;
    {
      std::lock_guard lk(mu_);
      auto [it, fresh] = held_.try_emplace(key);
      if (fresh) co_return;
      turn.emplace();
      it->second.push_back(*turn);
    }
    co_await turn->receive();
  }

  // Takes the key when nobody holds it; never waits.
  bool try_acquire(const std::string& key) {
    std::lock_guard lk(mu_);
    return held_.try_emplace(key).second;
  }

  void release(const std::string& key) {
    std::optional<OneShot<Unit>> next;
    {
      std::lock_guard lk(mu_);
      auto it = held_.find(key);
      VDM_DEBUGASSERT(it != held_.end());  // released by a job that never acquired it
      if (it == held_.end()) return;
      if (it->second.empty()) {
        held_.erase(it);
        return;
      }
      next = it->second.front();
      it->second.pop_front();
    }
    next->send(Unit{});
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<OneShot<Unit>>> held_;
};

KeyedGate& gate() {
  static KeyedGate* g = new KeyedGate;  // never destroyed: detached tasks may outlive exit
  return *g;
}

}  // namespace

bool GateHold::try_take() {
  while (held_ < keys_.size() && gate().try_acquire(keys_[held_])) ++held_;
  return held_ == keys_.size();
}

asio::awaitable<void> GateHold::take() {
  for (; held_ < keys_.size(); ++held_) co_await gate().acquire(keys_[held_]);
}

void GateHold::release() {
  for (; held_ > 0; --held_) gate().release(keys_[held_ - 1]);
}

}  // namespace engine
}  // namespace vdm
