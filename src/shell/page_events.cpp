/*
 * Holds the page's subscriptions, mapping each event name to a sorted set of ids, and a locked
 * queue of emitted events. queue posts at most one flush per pending batch, and take_script
 * empties the queue into a single script. For example, "tick" with payload {"a":1} and subscribers
 * {3,7} becomes (function(n){n([3,7],{"a":1});})(window.__VDM_NATIVE__.__emit);
 */
#include "shell/page_events.hpp"

namespace vdm {
inline namespace shell {

void PageEvents::queue(std::string_view name, std::string payload,
                       const std::function<void()>& post_flush) {
  std::lock_guard lk(mu_);
  queue_.push_back({std::string(name), std::move(payload)});
  // A flush is already pending, and it will also take this event.
  if (flush_posted_) return;
  flush_posted_ = true;
  post_flush();
}

void PageEvents::listen(const std::string& name, long long id) { subscriptions_[name].insert(id); }

void PageEvents::unlisten(const std::string& name, long long id) {
  auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) subscriptions_.erase(it);
}

void PageEvents::clear() { subscriptions_.clear(); }

std::string PageEvents::take_script() {
  std::vector<Queued> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    // Clearing the flag under the lock lets the next queue call post a fresh flush.
    flush_posted_ = false;
  }
  // One call of the bridge's emit per event: n([ids...], payload);
  std::string calls;
  for (const auto& e : batch) {
    auto it = subscriptions_.find(e.name);
    // Events whose name has no subscribers are dropped, not kept for later.
    if (it == subscriptions_.end() || it->second.empty()) continue;
    std::string ids = "[";
    for (long long id : it->second) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
    calls += "n(" + ids + "]," + e.payload + ");";
  }
  // An empty batch, or one reaching nobody, yields "".
  if (calls.empty()) return calls;
  return "(function(n){" + calls + "})(window.__VDM_NATIVE__.__emit);";
}

}  // namespace shell
}  // namespace vdm
