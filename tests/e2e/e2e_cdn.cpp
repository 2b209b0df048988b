// The CDN the end-to-end journeys play against: a small release on 127.0.0.1
// whose client is the tests' stand-in program, and, on SIGUSR1, a second
// release with one big object that is sent slowly, so a person has time to
// pause and resume the update.
//
//   vdm_e2e_cdn --client PROGRAM [--big-mib N] [--rate-kib N]
//
// Prints the base address as its first line, then "published <version>" after
// every release it serves, and "stopped after <n> of <size>" and "resumed
// from <n> of <size>" for the slow object. Ends on SIGINT/SIGTERM.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/cdn_server.hpp"
#include "support/content.hpp"
#include "support/release_builder.hpp"

namespace {

using vdm::test::noise;
using vdm::tooling::ReleaseFile;

// Client arguments the journeys look for in the client's record.
const std::vector<std::string> kClientArgs = {"--e2e-release", "--world=emberfall"};

std::vector<ReleaseFile> release_files(const std::string& client, const std::string& version) {
  return {
      {"bin/veldmoor-client", client},
      {"data/world.dat", noise(768 << 10, 7)},
      // Text that compresses well: the release stores it Brotli-encoded.
      {"data/lore.txt",
       vdm::test::repeated("A line of lore: the old roads still glow.\n", 256 << 10), true},
      {"config/client.ini", "[client]\nfullscreen=false\n", false, true},
      {"readme.txt", "Veldmoor e2e release " + version + "\n"},
  };
}

// Answers one object at `rate` bytes a second from its start, and at full
// speed from anywhere else ("bytes=n-"), telling stdout where a slow answer
// stopped short (the launcher let go of it) and where a resumed download
// picked up: a paused update then finishes quickly, and a resume that
// started over would show.
vdm::tooling::Handler slow_object(std::shared_ptr<const std::string> body, std::size_t rate) {
  return [body, rate](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    std::size_t first = 0;
    const std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0) first = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (first >= body->size()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
      return;
    }
    if (!range.empty()) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(body->size() - 1) + "/" +
                                          std::to_string(body->size()));
    }
    res.set_header("Accept-Ranges", "bytes");
    if (first > 0) {
      std::printf("resumed from %zu of %zu\n", first, body->size());
      std::fflush(stdout);
      res.set_content(body->substr(first), "application/octet-stream");
      return;
    }
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, rate, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::size_t chunk = std::min<std::size_t>(length, 16 << 10);
          std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1000000 / rate));
          if (!sink.write(body->data() + offset, chunk)) return false;
          *sent = offset + chunk;
          return true;
        },
        [body, sent](bool success) {
          if (success) return;
          std::printf("stopped after %zu of %zu\n", sent->load(), body->size());
          std::fflush(stdout);
        });
  };
}

int usage() {
  std::fprintf(stderr, "usage: vdm_e2e_cdn --client PROGRAM [--big-mib N] [--rate-kib N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string client_path;
  std::size_t big_mib = 8, rate_kib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--client")
      client_path = argv[i + 1];
    else if (a == "--big-mib")
      big_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate-kib")
      rate_kib = std::strtoull(argv[i + 1], nullptr, 10);
    else
      return usage();
  }
  if (client_path.empty() || argc % 2 == 0 || big_mib == 0 || rate_kib == 0) return usage();
  std::ifstream in(client_path, std::ios::binary);
  const std::string client((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (client.empty()) {
    std::fprintf(stderr, "vdm_e2e_cdn: cannot read %s\n", client_path.c_str());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vdm::tooling::ReleaseOptions options;
  options.exe = "bin/veldmoor-client";
  options.args = kClientArgs;
  options.version = "1.0.0";
  auto first = vdm::tooling::build_release(release_files(client, options.version), options);
  if (!first) {
    std::fprintf(stderr, "vdm_e2e_cdn: %s\n", first.error().c_str());
    return 1;
  }

  vdm::tooling::CdnServer server;
  if (auto s = server.start("127.0.0.1", 0); !s) {
    std::fprintf(stderr, "vdm_e2e_cdn: %s\n", s.error().c_str());
    return 1;
  }
  // No launcher update, and an empty feed: the journeys are about the game.
  server.handle("/launcher/latest.json",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.put("/launcher/content.json", R"({"format":1})", "application/json");
  server.publish(*first);
  std::printf("%s\npublished %s\n", server.base().c_str(), first->version.c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) break;
    options.version = "2.0.0";
    auto files = release_files(client, options.version);
    files.push_back({"data/big.pak", noise(big_mib << 20, 13)});
    auto second = vdm::tooling::build_release(files, options);
    if (!second) {
      std::fprintf(stderr, "vdm_e2e_cdn: %s\n", second.error().c_str());
      continue;
    }
    const std::string big_object = second->files.back().h;
    server.handle("/client/" + vdm::tooling::object_path(big_object),
                  slow_object(std::make_shared<const std::string>(second->objects.at(big_object)),
                              rate_kib << 10));
    server.publish(*second);
    std::printf("published %s\n", second->version.c_str());
    std::fflush(stdout);
  }
  // Slow answers may still be sending; nothing here needs an orderly end.
  std::fflush(stdout);
  std::_Exit(0);
}
