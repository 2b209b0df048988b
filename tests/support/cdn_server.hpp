// A small HTTP server that plays the game's CDN: static bodies at exact paths
// (with "bytes=n-" ranges), published releases, custom handlers and injected
// faults, with a log of what was asked and counters of what was sent. The demo
// CDN serves with it; the tests' loopback fixture is one bound to 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "support/release_builder.hpp"

namespace vdm::tooling {

// A fault injected on one path. Several fields combine: e.g. `delay` then
// `stall` then `cut_after`.
struct Fault {
  int status = 0;                        // answer this status (with a short text body) instead
  std::optional<std::size_t> cut_after{};  // send this many body bytes, then drop the connection
  std::chrono::milliseconds stall{0};    // pause this long ...
  std::size_t stall_after = 0;           // ... once this many body bytes are out
  bool ignore_range = false;             // answer 200 with the whole body to a range request
  bool refuse_range = false;             // answer 416 to every range request
  std::string content_encoding{};          // label the response with this Content-Encoding
  std::chrono::milliseconds delay{0};    // wait before sending the response head
  int times = -1;                        // applies to the next N requests; -1 = always
};

struct LoggedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string query;                               // raw text after "?", empty when none
  std::multimap<std::string, std::string> params;  // decoded query parameters ("t", ...)
  Headers headers;                                 // names lower-cased
  int remote_port = -1;  // tells connections apart: one port per TCP connection

  std::optional<std::string> header(std::string_view name) const;  // name case-insensitive
  std::optional<std::string> param(std::string_view name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class CdnServer {
 public:
  CdnServer();
  ~CdnServer();  // stops
  CdnServer(const CdnServer&) = delete;
  CdnServer& operator=(const CdnServer&) = delete;

  // Binds host:port (0 picks a free port) and serves on a thread of its own.
  Status<std::string> start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving and joins the thread; stalled and delayed answers end at once.
  void stop();

  int port() const { return port_; }
  std::string base() const;  // "http://HOST:PORT", no trailing "/"

  // Static bodies at exact paths (the query is ignored for matching).
  void put(const std::string& path, std::string bytes,
           std::string content_type = "application/octet-stream");
  void remove(const std::string& path);
  bool has(const std::string& path) const;
  std::optional<std::string> body(const std::string& path) const;

  // Serves a release under `client_path`: <client_path>/latest.json,
  // <client_path>/<manifest_name>, <client_path>/objects/xx/<object>.
  void publish(const Release& release, const std::string& client_path = "/client");

  void fault(const std::string& path, Fault f);
  void clear_fault(const std::string& path);
  void clear_faults();

  // A handler of its own for one exact path; it takes precedence over a body.
  // Faults do not apply to it, but requests are logged and counted.
  void handle(const std::string& path, Handler h);

  // Answers every path nobody put with this status (default 404).
  void set_missing_status(int status);

  std::size_t requests(const std::string& path) const;
  // Body bytes written to the socket. Bytes sit in socket buffers before the
  // client reads them, so a client that stops reading mid-body may not have
  // received the last few hundred KiB counted here.
  std::uint64_t bytes_sent(const std::string& path) const;
  std::vector<LoggedRequest> log() const;
  std::vector<LoggedRequest> log(const std::string& path) const;
  std::size_t connections() const;  // distinct TCP connections seen
  void clear_log();                 // log, counters and connections

 private:
  struct Body {
    std::shared_ptr<const std::string> bytes;
    std::string content_type;
  };
  void serve(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> take_fault(const std::string& path);
  bool wait_stopping(std::chrono::milliseconds d);  // true when stopping
  void count_bytes(const std::string& path, std::int64_t n);  // n < 0 takes back

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Body> bodies_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, Handler> handlers_;
  int missing_status_ = 404;
  std::map<std::string, std::size_t> requests_;
  std::map<std::string, std::uint64_t> bytes_;
  std::vector<LoggedRequest> log_;
  std::set<int> ports_;
};

}  // namespace vdm::tooling
