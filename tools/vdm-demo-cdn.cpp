// vdm-demo-cdn: a CDN on 127.0.0.1 with a small demo release of the game, a
// content feed whose worlds and player-count page live on this same server,
// and no launcher update. Point the launcher at it with VDM_CDN=<first line>.
//
//   vdm-demo-cdn [--port N] [--root DIR] [--version V] [--tls-cert PEM --tls-key PEM]
//
// --root also writes the tree to DIR; a later --version publishes a release
// that differs in two files, to try an update. --tls-cert and --tls-key also
// serve the same tree over https, whose base is the second line: the
// launcher's self-update takes only https (VDM_UPDATE_URL, VDM_UPDATE_CA).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/cdn_server.hpp"
#include "support/content.hpp"
#include "support/release_builder.hpp"
#include "support/services_support.hpp"
#include "vdm/config.hpp"

namespace {

namespace fs = std::filesystem;

using vdm::test::noise;
using vdm::test::repeated;

std::vector<vdm::tooling::ReleaseFile> demo_files(const std::string& version) {
  const std::string client =
      "#!/bin/sh\n"
      "# Veldmoor demo client " +
      version +
      "\n"
      "echo \"Veldmoor demo client " +
      version +
      " started with: $*\"\n"
      "sleep \"${VDM_DEMO_CLIENT_SECONDS:-10}\"\n";
  return {
      {"bin/veldmoor-client", client},
      {"data/world.dat", noise(2 << 20, 7)},
      {"data/lore.txt", repeated("In the marrow of the deep the old roads still glow. ", 1 << 20),
       true},
      {"data/maps/map01.bin", std::string(512 << 10, '\0') + noise(64 << 10, 11), true},
      {"config/client.ini", "[client]\nfullscreen=false\n", false, true},
      {"readme.txt", "Veldmoor demo release " + version + "\n"},
  };
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The page's own feed when it is at hand, with its worlds moved onto this
// server: the first answers pings (it is this server's port), the second
// stays offline.
std::string demo_feed(const std::string& base, int port) {
  nlohmann::ordered_json feed;
  const fs::path page_feed = fs::path(vdm::config::kSourceDir) / "web/content/content.json";
  if (fs::exists(page_feed)) {
    feed = nlohmann::ordered_json::parse(slurp(page_feed), nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) feed = nlohmann::ordered_json::object();
  }
  if (!feed.contains("format")) feed["format"] = 1;
  nlohmann::ordered_json worlds = nlohmann::ordered_json::array();
  if (feed.contains("servers") && feed["servers"].is_object() &&
      feed["servers"].contains("worlds") && feed["servers"]["worlds"].is_array())
    worlds = feed["servers"]["worlds"];
  if (worlds.empty())
    worlds =
        nlohmann::ordered_json::array({{{"id", "emberfall"}, {"name", "Emberfall"}, {"tag", "PVP"}},
                                       {{"id", "ashgrove"}, {"name", "Ashgrove"}, {"tag", "PVE"}}});
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    worlds[i]["host"] = "127.0.0.1";
    worlds[i]["port"] = i == 0 ? port : 1;  // port 1: nobody listens
  }
  feed["servers"] = {{"onlineUrl", base + "/site/"}, {"worlds", worlds}};
  return feed.dump(2);
}

// A front page in the markup the world status scans for player counts.
std::string demo_site(const nlohmann::ordered_json& worlds) {
  std::string html = "<!doctype html><html><body><ul>\n";
  unsigned players = 1234;
  for (const auto& w : worlds) {
    const std::string name = w.value("name", "");
    html += "<li><span class=\"sv-name\"><small>" + w.value("tag", "") + "</small> " + name +
            " </span> <span class=\"sv-num\" title=\"players\"><b>" +
            std::to_string(players / 1000) + "." + std::to_string(1000 + players % 1000).substr(1) +
            "</b></span></li>\n";
    players = players * 3 / 2;
  }
  return html + "</ul></body></html>\n";
}

int usage() {
  std::fprintf(stderr,
               "usage: vdm-demo-cdn [--port N] [--root DIR] [--version V] "
               "[--tls-cert PEM --tls-key PEM]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string root, version = "1.0.0", tls_cert, tls_key;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 0 || p > 65535) return usage();
      port = static_cast<int>(p);
    } else if (a == "--root") {
      root = argv[++i];
    } else if (a == "--version") {
      version = argv[++i];
    } else if (a == "--tls-cert") {
      tls_cert = argv[++i];
    } else if (a == "--tls-key") {
      tls_key = argv[++i];
    } else {
      return usage();
    }
  }
  if (tls_cert.empty() != tls_key.empty()) return usage();

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the block.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vdm::tooling::ReleaseOptions options;
  options.version = version;
  options.exe = "bin/veldmoor-client";
  options.args = {"--demo"};
  auto release = vdm::tooling::build_release(demo_files(version), options);
  if (!release) {
    std::fprintf(stderr, "vdm-demo-cdn: %s\n", release.error().c_str());
    return 1;
  }

  vdm::tooling::CdnServer server;
  if (auto s = server.start("127.0.0.1", port); !s) {
    std::fprintf(stderr, "vdm-demo-cdn: %s\n", s.error().c_str());
    return 1;
  }
  const std::string base = server.base();
  const std::string feed = demo_feed(base, server.port());

  server.publish(*release);
  const fs::path assets = fs::path(vdm::config::kSourceDir) / "web/content";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(assets, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec))
      server.put("/launcher/" + fs::relative(it->path(), assets).generic_string(),
                 slurp(it->path()));
  server.put("/launcher/content.json", feed, "application/json");
  server.put("/site/", demo_site(nlohmann::ordered_json::parse(feed)["servers"]["worlds"]),
             "text/html");
  server.handle("/launcher/latest.json",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  if (!root.empty()) {
    if (auto s = vdm::tooling::write_cdn_tree(*release, root); !s) {
      std::fprintf(stderr, "vdm-demo-cdn: %s\n", s.error().c_str());
      return 1;
    }
    fs::create_directories(fs::path(root) / "launcher", ec);
    std::ofstream(fs::path(root) / "launcher" / "content.json", std::ios::binary) << feed;
  }

  // The https side relays to this same server; it serves a certificate the
  // caller made (scripts/demo makes one with a CA of its own at each run).
  std::unique_ptr<vdm::test::TlsFront> tls;
  if (!tls_cert.empty()) {
    try {
      tls = std::make_unique<vdm::test::TlsFront>(server.port(), tls_cert, tls_key);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vdm-demo-cdn: %s\n", e.what());
      return 1;
    }
  }

  std::printf("%s\n", base.c_str());
  if (tls) std::printf("%s\n", tls->base().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "serving release %s (%zu files) until SIGINT/SIGTERM\n",
               release->version.c_str(), release->files.size());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  tls.reset();
  server.stop();
  return 0;
}
