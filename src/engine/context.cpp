#include "engine/context.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace vdm {
inline namespace engine {

namespace {

constexpr std::pair<GameStatus, std::string_view> kStatusNames[] = {
    {GameStatus::idle, "idle"},
    {GameStatus::checking, "checking"},
    {GameStatus::verifying, "verifying"},
    {GameStatus::needs_update, "needs-update"},
    {GameStatus::needs_install, "needs-install"},
    {GameStatus::updating, "updating"},
    {GameStatus::ready, "ready"},
    {GameStatus::paused, "paused"},
    {GameStatus::error, "error"},
};

// An emission that fails or reaches nobody changes nothing.
void emit_quietly(GameContext& ctx, const nlohmann::json& snapshot) {
  if (!ctx.app_handle) return;
  try {
    ctx.app_handle->emit("game:state", snapshot);
  } catch (...) {
  }
}

}  // namespace

void set_game_state(GameContext& ctx, const nlohmann::json& patch) {
  // Merge, and queue the snapshot in merge order.
  std::unique_lock lk(ctx.state_mu);
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it) ctx.state[it.key()] = it.value();
  auto& out = ctx.emission;
  out.unsent.push_back(ctx.state);
  const std::uint64_t mine = ++out.merged;

  // Someone already emits: they send this snapshot after the earlier ones.
  // Waiting for it from inside their own sink would never end.
  const auto self = std::this_thread::get_id();
  if (out.emitter) {
    if (*out.emitter != self) out.done.wait(lk, [&] { return out.emitted >= mine; });
    return;
  }

  // Emit everything queued, the lock released around each emission so a
  // sink may read the state or patch it again.
  out.emitter = self;
  while (!out.unsent.empty()) {
    nlohmann::json snapshot = std::move(out.unsent.front());
    out.unsent.pop_front();
    lk.unlock();
    emit_quietly(ctx, snapshot);
    lk.lock();
    ++out.emitted;
    out.done.notify_all();
  }
  out.emitter.reset();
}

std::string_view wire_name(GameStatus s) {
  for (const auto& [status, name] : kStatusNames)
    if (status == s) return name;
  return "idle";
}

std::optional<GameStatus> parse_game_status(std::string_view text) {
  for (const auto& [status, name] : kStatusNames)
    if (name == text) return status;
  return std::nullopt;
}

GameStatus game_status(GameContext& ctx) {
  std::lock_guard lk(ctx.state_mu);
  auto it = ctx.state.find("status");
  if (it == ctx.state.end() || !it->is_string()) return GameStatus::idle;
  return parse_game_status(it->get_ref<const std::string&>()).value_or(GameStatus::idle);
}

nlohmann::json game_state_copy(GameContext& ctx) {
  std::lock_guard lk(ctx.state_mu);
  return ctx.state;
}

void clear_transfer_state(GameContext& ctx) {
  {
    std::lock_guard lk(ctx.manifest_mu);
    ctx.last_manifest.reset();
  }
  {
    std::lock_guard lk(ctx.pending_mu);
    ctx.pending.reset();
  }
  {
    std::lock_guard lk(ctx.obsolete_mu);
    ctx.obsolete_files.clear();
  }
  {
    std::lock_guard lk(ctx.placed_mu);
    ctx.placed_files.clear();
  }
}

namespace fs = std::filesystem;

bool game_installed(GameContext& ctx) {
  auto root = Beneath::open(ctx.install_target().install_dir, {});
  return root && game_installed(*root);
}

bool game_installed(const Beneath& install_dir) {
  Installed idx = load_installed(install_dir);
  if (!idx.version || !idx.exe) return false;
  auto key = release_key(*idx.exe);
  if (!key) return false;
  // Looked at beneath the folder as it is held; a link there is no client.
  auto [parent, name] = split_last(*key);
  auto folder = install_dir.folder(parent, false);
  if (!folder) return false;
  auto st = folder->stat(name);
  return st && !S_ISLNK(st->st_mode);
}

PendingFiles::PendingFiles(std::vector<FileEntry> files)
    : list_(std::make_shared<const std::vector<FileEntry>>(std::move(files))),
      at_(list_->size()) {
  for (std::size_t i = 0; i < at_.size(); ++i) at_[i] = static_cast<std::uint32_t>(i);
}

PendingFiles::PendingFiles(std::shared_ptr<const std::vector<FileEntry>> list,
                           std::vector<std::uint32_t> at)
    : list_(std::move(list)), at_(std::move(at)) {}

std::vector<FileEntry> PendingFiles::entries() const {
  std::vector<FileEntry> out;
  out.reserve(at_.size());
  for (std::uint32_t i : at_) out.push_back((*list_)[i]);
  return out;
}

void return_freed_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace engine
}  // namespace vdm
