// Runs one game check without the desktop shell and prints every "game:state"
// record it emits, one JSON document per line:
//
//   vdm-check --cdn BASE --dir FOLDER [--full] [--self-update]
//
// BASE is the CDN base (the game files are under BASE/client), FOLDER the
// install folder. --full digests every file, as a repair does.
// --self-update then runs one launcher update check as the launcher does
// (its channel from VDM_UPDATE_URL and VDM_UPDATE_CA when set) and prints
// each "self:state" record as {"self": RECORD}. Exit code 0 whatever the
// checks found; 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "engine/check.hpp"
#include "engine/context.hpp"
#include "services/self_update.hpp"
#include "support/headless.hpp"

namespace {

int usage() {
  std::cerr << "usage: vdm-check --cdn BASE --dir FOLDER [--full] [--self-update]\n";
  return 2;
}

class SelfStatePrinter final : public vdm::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    if (name == "self:state") std::cout << nlohmann::json{{"self", payload}}.dump() << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string cdn, dir;
  bool full = false, self_update = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--cdn" && i + 1 < argc)
      cdn = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--full")
      full = true;
    else if (a == "--self-update")
      self_update = true;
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
  if (self_update) {
    // Named, as the launcher does: GCC 12 destroys a defaulted temporary twice.
    vdm::UpdaterOptions options;
    vdm::block_on(vdm::check_self_update(std::make_shared<vdm::SelfUpdate>(),
                                         std::make_shared<SelfStatePrinter>(), std::move(options)));
  }
  vdm::end_process(0);
}
