// The content feed: fetched from the CDN under the launcher base, kept in
// content-cache.json in the data folder, answered from that copy when the
// network fails. Every delivered feed also becomes the core's last_content.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace vdm {
inline namespace services {

inline constexpr const char* kContentCacheName = "content-cache.json";

// The core's copy of the last feed (Shared::last_content and its mutex). The
// referenced record must outlive every call that is handed this view; the
// commands keep the application handle in their task for that.
struct LastContent {
  std::mutex& mu;
  nlohmann::json& value;

  nlohmann::json snapshot() const {
    std::lock_guard lk(mu);
    return value;
  }
  void replace(nlohmann::json v) const {
    std::lock_guard lk(mu);
    value = std::move(v);
  }
};

struct ContentFeedOptions {
  std::chrono::milliseconds timeout{8000};   // the whole exchange, connect to last body byte
  std::uint64_t max_size = 8 * 1024 * 1024;  // the decoded body; larger is a failure
};

// content_get's operation: the ContentReply {"base","content","source"} or
// JSON null when neither the network nor the cache gave a feed.
asio::awaitable<nlohmann::json> content_get(std::filesystem::path data_dir,
                                            std::shared_ptr<HttpClient> http, LastContent last,
                                            ContentFeedOptions options = {});

}  // namespace services
}  // namespace vdm
