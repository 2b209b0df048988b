// Runs one game check without the desktop shell and prints every "game:state"
// record it emits, one JSON document per line:
//
//   vdm-check --cdn BASE --dir FOLDER [--full]
//
// BASE is the CDN base (the game files are under BASE/client), FOLDER the
// install folder. --full digests every file, as a repair does. Exit code 0
// whatever the check found; 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "engine/check.hpp"
#include "engine/context.hpp"
#include "support/headless.hpp"

namespace {

int usage() {
  std::cerr << "usage: vdm-check --cdn BASE --dir FOLDER [--full]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cdn, dir;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--cdn" && i + 1 < argc)
      cdn = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--full")
      full = true;
    else
      vdm::end_process(usage());
  }
  if (cdn.empty() || dir.empty()) vdm::end_process(usage());
  auto made = vdm::tooling::headless_context(cdn, dir, 4);
  if (!made) {
    std::cerr << made.error() << "\n";
    vdm::end_process(1);
  }
  auto ctx = *made;

  vdm::block_on(vdm::check_game_guarded(ctx, full));
  vdm::end_process(0);
}
