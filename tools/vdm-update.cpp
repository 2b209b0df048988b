// Headless update: runs the engine's update on a folder against a CDN base,
// checking first, and prints every "game:state" record as one JSON line.
//
//   vdm-update --cdn http://127.0.0.1:8080 --dir /games/veldmoor [--concurrency N]
//
// Exit code 0 when the folder ends "ready", 1 otherwise, 2 for bad usage.
// Safe to kill at any moment: the next run resumes the partial objects.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "engine/context.hpp"
#include "engine/update.hpp"
#include "support/headless.hpp"

namespace {

int usage() {
  std::cerr << "usage: vdm-update --cdn BASE --dir FOLDER [--concurrency N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cdn, dir;
  std::uint32_t concurrency = 4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--cdn" && (v = value()))
      cdn = v;
    else if (a == "--dir" && (v = value()))
      dir = v;
    else if (a == "--concurrency" && (v = value()))
      concurrency = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else
      vdm::end_process(usage());
  }
  if (cdn.empty() || dir.empty()) vdm::end_process(usage());
  auto made = vdm::tooling::headless_context(cdn, dir, concurrency);
  if (!made) {
    std::cerr << made.error() << "\n";
    vdm::end_process(1);
  }
  auto ctx = *made;

  vdm::block_on(vdm::run_update_guarded(ctx));
  vdm::end_process(vdm::game_status(*ctx) == vdm::GameStatus::ready ? 0 : 1);
}
