// The launcher's own background driver: the first check and automatic update,
// then the launcher update check, then a periodic round for the life of the
// process. Each launcher update check is started beside the rounds, not
// awaited, so a stalled release server never holds back the game checks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio.hpp>

#include "app/app.hpp"

namespace vdm {
inline namespace app {

struct StartupTimings {
  std::chrono::milliseconds first_self_check_delay{3000};
  std::chrono::milliseconds period{900000};
  // Tests end the task after this many periodic rounds; the launcher's task
  // has no limit.
  std::optional<unsigned> rounds;
};

// Never completes (unless `rounds` is given). The setup step starts it once
// with spawn_task.
asio::awaitable<void> startup_task(AppHandle app, StartupTimings timings = {});

// The launcher update check on the shared self-update record, awaited.
asio::awaitable<void> launcher_update_check(AppHandle app);

// The self-update record of Shared as the update operations take it.
std::shared_ptr<SelfUpdate> self_update_of(const AppHandle& app);

}  // namespace app
}  // namespace vdm
