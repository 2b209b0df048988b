#include "support/cdn_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vdm::tooling {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "bytes=n-" (an end, if given, is honoured too). Anything else: no range.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<ByteRange> parse_range(const std::string& value) {
  std::string_view v = value;
  if (v.substr(0, 6) != "bytes=") return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0 || v.find(',') != std::string_view::npos)
    return std::nullopt;
  ByteRange r;
  auto a = v.substr(0, dash);
  if (std::from_chars(a.data(), a.data() + a.size(), r.first).ec != std::errc{})
    return std::nullopt;
  auto b = v.substr(dash + 1);
  if (!b.empty()) {
    std::uint64_t last = 0;
    if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc{} || last < r.first)
      return std::nullopt;
    r.last = last;
  }
  return r;
}

// A copy of whatever descriptor `fd` names at this instant, or -1. The
// server's workers close their sockets while stop() looks at them, and the
// number may then be reused by another thread (a client's socket, a file):
// everything after this one call works on the copy, which nobody else can
// close or reuse. The copy is taken as the workers close, which is the point.
int own_copy_of_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The server library lets a worker wait seconds on an idle keep-alive
// connection before it notices a stop. Shutting down every accepted socket of
// this server (local port = ours, with a peer) wakes those waits at once.
void shutdown_accepted_sockets(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (!end || *end || n == own) continue;
    const int fd = own_copy_of_fd(static_cast<int>(n));
    if (fd < 0) continue;
    struct stat st {};
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    int local_port = -1;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET)
        local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      if (local.ss_family == AF_INET6)
        local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    len = sizeof peer;
    // Shutting down the copy shuts down the connection both descriptors share.
    if (local_port == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string> LoggedRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

CdnServer::CdnServer() = default;

CdnServer::~CdnServer() { stop(); }

Status<std::string> CdnServer::start(const std::string& host, int port) {
  if (server_) return fail(std::string("already serving"));
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_max_count(100000);
  // Short, so that a client still holding an idle connection delays stop()
  // only briefly; clients reconnect transparently after it.
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  server_->set_payload_max_length(1 << 20);
  // Head and body go out in separate writes; without this, Nagle and the
  // peer's delayed ACK hold every answer back by tens of milliseconds.
  server_->set_tcp_nodelay(true);
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  host_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) {
      server_.reset();
      return fail("cannot bind " + host);
    }
  } else {
    if (!server_->bind_to_port(host, port)) {
      server_.reset();
      return fail("cannot bind " + host + ":" + std::to_string(port));
    }
    port_ = port;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([s = server_.get(), ended] {
    s->listen_after_bind();
    *ended = true;
  });
  // A stop() before the accept loop runs would be lost and leave it running.
  while (!server_->is_running() && !*ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Unit{};
}

void CdnServer::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  shutdown_accepted_sockets(port_);
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string CdnServer::base() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void CdnServer::put(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  bodies_[path] =
      Body{std::make_shared<const std::string>(std::move(bytes)), std::move(content_type)};
}

void CdnServer::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  bodies_.erase(path);
  handlers_.erase(path);
}

bool CdnServer::has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return bodies_.count(path) || handlers_.count(path);
}

std::optional<std::string> CdnServer::body(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  if (it == bodies_.end()) return std::nullopt;
  return *it->second.bytes;
}

void CdnServer::publish(const Release& release, const std::string& client_path) {
  put(client_path + "/latest.json", release.latest_text, "application/json");
  put(client_path + "/" + release.manifest_name, release.manifest_text, "application/json");
  for (const auto& [name, bytes] : release.objects)
    put(client_path + "/" + object_path(name), bytes);
}

void CdnServer::fault(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  faults_[path] = std::move(f);
}

void CdnServer::clear_fault(const std::string& path) {
  std::lock_guard lock(mu_);
  faults_.erase(path);
}

void CdnServer::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void CdnServer::handle(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(h);
}

void CdnServer::set_missing_status(int status) {
  std::lock_guard lock(mu_);
  missing_status_ = status;
}

std::size_t CdnServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::uint64_t CdnServer::bytes_sent(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bytes_.find(path);
  return it == bytes_.end() ? 0 : it->second;
}

std::vector<LoggedRequest> CdnServer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> CdnServer::log(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
               [&](const LoggedRequest& r) { return r.path == path; });
  return out;
}

std::size_t CdnServer::connections() const {
  std::lock_guard lock(mu_);
  return ports_.size();
}

void CdnServer::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
  requests_.clear();
  bytes_.clear();
  ports_.clear();
}

std::optional<Fault> CdnServer::take_fault(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

bool CdnServer::wait_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void CdnServer::count_bytes(const std::string& path, std::int64_t n) {
  std::lock_guard lock(mu_);
  bytes_[path] += static_cast<std::uint64_t>(n);  // wraps back for a negative n
}

void CdnServer::serve(const httplib::Request& req, httplib::Response& res) {
  const std::string path = req.path;
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = path;
  if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) entry.params.emplace(k, v);
  for (const auto& [k, v] : req.headers)
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
      entry.headers.emplace_back(lower(k), v);
  entry.remote_port = req.remote_port;

  Handler handler;
  std::optional<Body> body;
  int missing_status;
  {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
    ++requests_[path];
    ports_.insert(req.remote_port);
    if (auto h = handlers_.find(path); h != handlers_.end()) handler = h->second;
    if (auto b = bodies_.find(path); b != bodies_.end()) body = b->second;
    missing_status = missing_status_;
  }
  if (handler) {
    handler(req, res);
    return;
  }

  // Ranges are answered here, byte-exact, rather than by the server library,
  // so that faults can bend them.
  const std::string range_header = req.get_header_value("Range");
  const_cast<httplib::Request&>(req).ranges.clear();

  const std::optional<Fault> fault = take_fault(path);
  if (fault && fault->delay.count() > 0 && wait_stopping(fault->delay)) {
    res.status = 503;
    return;
  }
  if (fault && fault->status != 0) {
    res.status = fault->status;
    res.set_content("fault " + std::to_string(fault->status), "application/octet-stream");
    return;
  }
  if (!body) {
    res.status = missing_status;
    res.set_content("not found", "application/octet-stream");
    return;
  }

  const auto bytes = body->bytes;
  const std::uint64_t size = bytes->size();
  std::uint64_t first = 0, count = size;
  res.status = 200;
  std::optional<ByteRange> range;
  if (!range_header.empty() && !(fault && fault->ignore_range)) range = parse_range(range_header);
  if (range) {
    if (range->first >= size || (fault && fault->refuse_range)) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("range not satisfiable", "application/octet-stream");
      return;
    }
    const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(size - 1), size - 1);
    first = range->first;
    count = last - first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  res.set_header("Accept-Ranges", "bytes");
  if (fault && !fault->content_encoding.empty())
    res.set_header("Content-Encoding", fault->content_encoding);

  if (count == 0) {
    // An empty body needs no provider (and the library would not call one).
    if (fault && fault->cut_after) res.set_header("Connection", "close");
    res.set_content("", body->content_type);
    return;
  }

  struct Progress {
    std::uint64_t sent = 0;
    bool stalled = false;
  };
  auto progress = std::make_shared<Progress>();
  const Fault f = fault.value_or(Fault{});
  res.set_content_provider(
      count, body->content_type,
      [this, bytes, first, f, progress, path](std::size_t offset, std::size_t length,
                                              httplib::DataSink& sink) {
        if (f.stall.count() > 0 && !progress->stalled && progress->sent >= f.stall_after) {
          progress->stalled = true;
          if (wait_stopping(f.stall)) return false;
        }
        std::size_t n = std::min(length, kPiece);
        if (f.stall.count() > 0 && !progress->stalled && f.stall_after > progress->sent)
          n = std::min<std::size_t>(n, f.stall_after - progress->sent);
        if (f.cut_after) {
          if (progress->sent >= *f.cut_after) return false;  // drops the connection mid-body
          n = std::min<std::size_t>(n, *f.cut_after - progress->sent);
        }
        // Counted before the write: the client may have the last piece and
        // its caller read the count before this thread runs again.
        count_bytes(path, static_cast<std::int64_t>(n));
        if (!sink.write(bytes->data() + first + offset, n)) {
          count_bytes(path, -static_cast<std::int64_t>(n));
          return false;
        }
        progress->sent += n;
        return true;
      });
}

}  // namespace vdm::tooling
