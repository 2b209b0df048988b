/*
 * Keeps every emitted event under one mutex and lets tests read copies, filter them by name, or
 * block until a matching event arrives. emit appends under the lock, wakes every waiter through
 * the condition variable, then runs the hook outside the lock. wait_for scans the events already
 * recorded and then only the newer ones on each wake-up. statuses and wait_for_status read the
 * "status" field of "game:state" payloads.
 */
#include "support/recording_sink.hpp"

namespace vdm::test {

void RecordingSink::emit(std::string_view name, const nlohmann::json& payload) {
  RecordedEvent ev{std::string(name), payload};
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    // The hook is copied under the lock and called after releasing it, so a hook that calls back
    // into the sink, such as events() or emit, does not block on the non-recursive mutex.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(ev);
}

void RecordingSink::set_hook(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<nlohmann::json> RecordingSink::payloads(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<std::string> RecordingSink::statuses() const {
  std::vector<std::string> out;
  // payloads takes the lock itself, so statuses holds none while it reads the copies.
  for (const auto& p : payloads("game:state")) {
    auto it = p.find("status");
    // A payload without a string status gives an empty string, keeping the list the same length
    // and order as the "game:state" payloads.
    out.push_back(it != p.end() && it->is_string() ? it->get<std::string>() : std::string());
  }
  return out;
}

std::size_t RecordingSink::size() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

void RecordingSink::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::optional<RecordedEvent> RecordingSink::wait_for(
    const std::function<bool(const RecordedEvent&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  std::size_t seen = 0;
  std::optional<RecordedEvent> found;
  // seen survives across wake-ups, so each event is tested by pred only once; pred runs with the
  // lock held.
  auto scan = [&] {
    for (; seen < events_.size(); ++seen)
      if (pred(events_[seen])) {
        found = events_[seen];
        return true;
      }
    return false;
  };
  // The predicate form checks once before sleeping and again after each wake-up, so a match
  // already recorded returns at once; found stays empty when the timeout passes first.
  cv_.wait_for(lk, timeout, scan);
  return found;
}

std::optional<nlohmann::json> RecordingSink::wait_for_status(
    std::string_view status, std::chrono::milliseconds timeout) const {
  auto e = wait_for(
      [&](const RecordedEvent& ev) {
        if (ev.name != "game:state") return false;
        auto it = ev.payload.find("status");
        return it != ev.payload.end() && it->is_string() && it->get<std::string>() == status;
      },
      timeout);
  if (!e) return std::nullopt;
  return e->payload;
}

}  // namespace vdm::test
