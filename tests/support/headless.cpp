/*
 * Builds a GameContext for command-line engine tools. It sets VDM_CDN, then builds the HTTP
 * client, and fixes the install target and settings to the given folder and concurrency. The sink
 * prints only "game:state" events, each as one JSON line on stdout.
 */
#include "support/headless.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "net/http_client.hpp"

namespace vdm::tooling {

namespace {

class PrintingSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    if (name != "game:state") return;
    std::string line = payload.dump() + "\n";
    // The mutex keeps lines emitted from different threads from interleaving, and the flush lets a
    // reader see each line as soon as it is written.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

}  // namespace

Result<std::shared_ptr<GameContext>, std::string> headless_context(const std::string& cdn,
                                                                   const std::string& dir,
                                                                   std::uint32_t concurrency) {
  // Overwrites any VDM_CDN already in the environment.
  setenv("VDM_CDN", cdn.c_str(), 1);
  auto client = build_http_client();
  if (!client) return fail("http client: " + client.error());
  auto ctx = std::make_shared<GameContext>();
  ctx->app_handle = std::make_shared<PrintingSink>();
  ctx->http_client = *client;
  ctx->install_target = [dir, concurrency] { return InstallTarget{dir, concurrency}; };
  ctx->current_settings = [dir, concurrency] {
    Settings s;
    s.installDir = dir;
    s.concurrency = concurrency;
    return s;
  };
  return ctx;
}

}  // namespace vdm::tooling
