// An EventSink that keeps every event, for tests that check what the page
// would have seen. Thread-safe; waiters wake on every new event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"

namespace vdm::test {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override;

  std::vector<RecordedEvent> events() const;
  // Payloads of the events called `name`, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  // The "status" field of each "game:state" payload, in order.
  std::vector<std::string> statuses() const;
  std::size_t size() const;
  void clear();

  // Called on the emitting thread after each event is recorded (tests use it
  // to act at a precise point, e.g. request a pause mid-verification).
  void set_hook(std::function<void(const RecordedEvent&)> hook);

  // Waits until an event satisfies `pred` (events already recorded count);
  // gives the first such event, or none at the timeout.
  std::optional<RecordedEvent> wait_for(
      const std::function<bool(const RecordedEvent&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for a "game:state" record with this status.
  std::optional<nlohmann::json> wait_for_status(
      std::string_view status, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> hook_;
};

}  // namespace vdm::test
