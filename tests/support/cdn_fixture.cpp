#include "support/cdn_fixture.hpp"

#include <cstdio>
#include <cstdlib>

namespace vdm::test {

CdnFixture::CdnFixture() {
  if (auto s = start("127.0.0.1", 0); !s) {
    std::fprintf(stderr, "loopback CDN: %s\n", s.error().c_str());
    std::abort();
  }
}

CdnFixture::~CdnFixture() { stop(); }

std::string CdnFixture::object_url_path(const FileEntry& f, const std::string& client_path) const {
  // Entries whose z is "br" are stored under their h with ".br" appended.
  return client_path + "/" + tooling::object_path(f.z == "br" ? f.h + ".br" : f.h);
}

}  // namespace vdm::test
