/*
 * Builds an engine context over a fresh tmp/game folder: events go to the recording sink, the
 * install target is that folder with 4 downloads, and requests are limited to 5 s. The helpers
 * write files, read and set modification times in milliseconds, and go through the engine's own
 * functions to load or save installed.json for the same target.
 */
#include "support/game_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <stdexcept>

namespace vdm::test {

// dir is built from tmp, which works because tmp is declared before dir.
GameFixture::GameFixture() : dir(tmp / "game") {
  std::filesystem::create_directories(dir);
  ctx->app_handle = sink;
  auto folder = dir.string();
  ctx->install_target = [folder] { return InstallTarget{folder, 4}; };
  ctx->current_settings = [folder] {
    Settings s;
    s.installDir = folder;
    return s;
  };
  auto client = HttpClient::create();
  if (!client) throw std::runtime_error("http client: " + client.error());
  ctx->http_client = *client;
  ctx->timings.request_limit = std::chrono::seconds(5);
}

InstallTarget GameFixture::target() const { return InstallTarget{dir.string(), 4}; }

void GameFixture::write(const std::string& rel, const std::string& bytes) const {
  write_file(path(rel), bytes);
}

void GameFixture::install(const tooling::Release& release) const {
  for (const auto& [p, bytes] : release.contents) write(p, bytes);
}

double GameFixture::mtime_ms(const std::string& rel) const {
  struct stat st {};
  if (::stat(path(rel).c_str(), &st) != 0) throw std::runtime_error("stat " + rel);
  return file_time_ms(file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

// Both access and modification times are set. For example, 1500.25 ms gives whole 1500, tv_sec 1
// and tv_nsec 500000000 + 250000 = 500250000.
void GameFixture::set_mtime_ms(const std::string& rel, double ms) const {
  const auto whole = static_cast<long long>(std::floor(ms));
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = whole / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec =
      static_cast<long>((whole % 1000) * 1000000 + std::llround((ms - whole) * 1e6));
  if (::utimensat(AT_FDCWD, path(rel).c_str(), ts, 0) != 0)
    throw std::runtime_error("utimensat " + rel);
}

Installed GameFixture::index() const { return load_installed(target()); }

std::string GameFixture::index_text() const {
  auto p = launcher_folder(target()) / "installed.json";
  // An absent index gives "" rather than an error.
  if (!std::filesystem::exists(p)) return "";
  return read_file(p);
}

void GameFixture::save_index(const Installed& idx) const { save_installed(target(), idx); }

IdxEntry GameFixture::entry_on_disk(const std::string& rel, const std::string& h) const {
  // Size and mtime are read from the file now, so the entry matches only until the file is written
  // or touched again.
  return IdxEntry{std::filesystem::file_size(path(rel)), mtime_ms(rel), h};
}

}  // namespace vdm::test
