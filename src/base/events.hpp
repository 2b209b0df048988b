// How the engine and the services talk to whatever shows the page: a named
// event with a JSON payload. The desktop shell implements it; tests record it.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vdm {
inline namespace base {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivery failures are the sink's business: emitters never learn of them.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// A sink that drops everything (headless tools that only watch state).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace base
}  // namespace vdm
