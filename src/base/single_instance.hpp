// One launcher per user. The first start listens on a per-user Unix socket;
// a later start hands its arguments and working folder over that socket and
// ends. The socket and its lock live in a folder only this user may write to:
// $XDG_RUNTIME_DIR, or, without one, a 0700 folder of the launcher's in the
// user's cache folder. Both ends still check the other's user id with
// SO_PEERCRED, and a hand-over that does not complete in time fails instead
// of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

struct SecondStart {
  std::vector<std::string> args;  // the second start's arguments, program path first
  std::string cwd;
};

struct SingleInstanceOptions {
  std::string name{};         // the application identifier; socket and lock names derive from it
  // Empty: $XDG_RUNTIME_DIR. When that is unset or not this user's alone:
  // "<cache>/<name>.instance", <cache> being $XDG_CACHE_HOME or ~/.cache.
  std::string runtime_dir{};
  std::chrono::milliseconds handover_limit{2000};  // the whole hand-over, connecting included
};

class SingleInstance {
 public:
  // What acquire found: this process is the first (it listens from now on),
  // or another launcher of the same user runs and has been handed the start.
  enum class Role { Primary, HandedOver };

  // `on_second_start` is called on the guard's own thread, once per later
  // start; the caller moves it onto its UI thread.
  static Result<std::unique_ptr<SingleInstance>, std::string> acquire(
      const SingleInstanceOptions& options, const SecondStart& self,
      std::function<void(SecondStart)> on_second_start, Role* role);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The socket file it listens on.
  const std::string& address() const { return address_; }

 private:
  SingleInstance() = default;
  void serve();

  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  std::function<void(SecondStart)> on_second_start_;
  std::thread thread_;
};

// The hand-over message: the working folder, then every argument, each ended
// by a NUL byte (arguments cannot hold one).
std::string encode_second_start(const SecondStart& s);
Result<SecondStart, std::string> decode_second_start(const std::string& bytes);

}  // namespace base
}  // namespace vdm
