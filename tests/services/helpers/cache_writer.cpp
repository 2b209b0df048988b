// A launcher in miniature that does nothing but fetch the content feed and
// write its cache, over and over, until it is killed:
//   cache_writer DATA_DIR CDN_BASE
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "net/http_client.hpp"
#include "services/content_feed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::setenv("VDM_CDN", argv[2], 1);  // before any thread exists
  auto http = vdm::HttpClient::create();
  if (!http) return 1;
  std::mutex mu;
  nlohmann::json last;
  for (;;) {
    nlohmann::json reply =
        vdm::block_on(vdm::content_get(argv[1], *http, vdm::LastContent{mu, last}));
    if (reply.is_null() || reply["source"] != "cdn") return 3;
  }
}
