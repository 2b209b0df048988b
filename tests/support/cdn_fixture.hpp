// The tests' loopback CDN: a real HTTP server on 127.0.0.1 at a random port,
// serving on its own thread from construction to destruction.
//
//   vdm::test::CdnFixture cdn;
//   auto rel = vdm::tooling::build_release({{"bin/game", "..."}, {"data/a", big, true}},
//                                         {.version = "1.0.0", .exe = "bin/game"});
//   cdn.publish(*rel);                       // /client/latest.json, manifest, objects
//   vdm::test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
//   cdn.fault("/client/objects/ab/abcd...", {.cut_after = 1000, .times = 1});
//   cdn.requests("/client/latest.json"); cdn.log(); cdn.bytes_sent(path);
//
// The whole API (put, remove, publish, fault, handle, requests, bytes_sent,
// log, connections, clear_log) is tooling::CdnServer's: support/cdn_server.hpp.
// Bodies go out in 64 KiB pieces with a Content-Length, so cuts and stalls
// happen mid-body; "range: bytes=n-" gives 206 with Content-Range, 416 when n
// is at or past the end.
#pragma once

#include <string>

#include "support/cdn_server.hpp"
#include "support/release_builder.hpp"

namespace vdm::test {

using tooling::Fault;
using tooling::LoggedRequest;

class CdnFixture : public tooling::CdnServer {
 public:
  CdnFixture();  // listening before it returns; aborts the test binary if it cannot bind
  ~CdnFixture();

  std::string client_base() const { return base() + "/client"; }
  std::string launcher_base() const { return base() + "/launcher"; }
  // Path of a file's object under the game files base: "/client/objects/xx/<name>".
  std::string object_url_path(const FileEntry& f, const std::string& client_path = "/client") const;
};

}  // namespace vdm::test
