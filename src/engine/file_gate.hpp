// Keeps two download jobs off the same file: a manifest may name one object
// at two paths (both would write one partial object) or one path twice
// (both would write one ".vdmnew"). Whoever comes second waits its turn;
// waiters are served first come, first served. The keys are the files'
// paths, shared by every run of the process.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace vdm {
inline namespace engine {

// The keys one job needs, taken in the order given (the target first, then
// the object: every job takes its keys in this order, so two jobs never
// wait on each other in a circle); released in reverse order, however the
// job ends.
class GateHold {
 public:
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release(); }
  void want(std::string key) { keys_.push_back(std::move(key)); }

  // Takes the keys not yet held for as long as nobody holds them; true when
  // all are held.
  bool try_take();

  // Takes the keys not yet held, waiting for each in turn.
  asio::awaitable<void> take();

  // The job is over: the next job waiting for one of its keys goes on.
  void release();

 private:
  std::vector<std::string> keys_;
  std::size_t held_ = 0;  // keys_[0, held_) are held
};

}  // namespace engine
}  // namespace vdm
