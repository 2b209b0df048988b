#include "base/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vdm::inline base {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck[] = "ok";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Address {
  sockaddr_un sa{};
  socklen_t len = 0;
};

Address file_address(const std::string& path) {
  Address a;
  a.sa.sun_family = AF_UNIX;
  std::memcpy(a.sa.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

Address abstract_address(const std::string& name) {
  Address a;
  a.sa.sun_family = AF_UNIX;
  a.sa.sun_path[0] = '\0';
  std::size_t n = std::min(name.size(), sizeof(a.sa.sun_path) - 1);
  std::memcpy(a.sa.sun_path + 1, name.data(), n);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits until fd is readable; false on timeout or error.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side; none on timeout, error or excess.
std::optional<std::string> read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd, limit)) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

enum class Handover { Delivered, NoListener, ForeignListener, Failed };

Handover hand_over(const Address& a, const SecondStart& self, std::chrono::milliseconds limit,
                   std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno_text("socket");
    return Handover::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) {
    *error = errno_text("connect");
    return Handover::NoListener;
  }
  if (!same_user(fd)) {
    *error = "the single-instance socket belongs to another user";
    return Handover::ForeignListener;
  }
  if (!write_all(fd, encode_second_start(self)) || shutdown(fd, SHUT_WR) != 0) {
    *error = errno_text("send");
    return Handover::Failed;
  }
  auto ack = read_all(fd, limit);
  if (!ack || *ack != kAck) {
    *error = "the running launcher did not confirm the hand-over";
    return Handover::Failed;
  }
  return Handover::Delivered;
}

int listen_on(const Address& a, int* err) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0 || listen(fd, 8) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string encode_second_start(const SecondStart& s) {
  std::string out = s.cwd;
  out.push_back('\0');
  for (const auto& a : s.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<SecondStart, std::string> decode_second_start(const std::string& bytes) {
  if (bytes.empty() || bytes.back() != '\0')
    return fail(std::string("truncated hand-over message"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      parts.emplace_back(bytes, start, i - start);
      start = i + 1;
    }
  }
  SecondStart s;
  s.cwd = std::move(parts.front());
  s.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return s;
}

Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const SingleInstanceOptions& options, const SecondStart& self,
    std::function<void(SecondStart)> on_second_start, Role* role) {
  std::unique_ptr<SingleInstance> g(new SingleInstance());
  g->on_second_start_ = std::move(on_second_start);

  std::string dir = options.runtime_dir;
  if (dir.empty()) {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env) dir = env;
  }
  struct stat st {};
  std::string sock_path = dir + "/" + options.name + ".sock";
  bool use_file = !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  sock_path.size() < sizeof(sockaddr_un::sun_path);
  std::string error;

  if (use_file) {
    // The lock decides who is first; the socket file may be a stale one left by
    // a launcher that was killed, so only the lock holder replaces it.
    std::string lock_path = dir + "/" + options.name + ".lock";
    g->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g->lock_fd_ < 0) return fail(errno_text("single-instance lock"));
    Address a = file_address(sock_path);
    if (flock(g->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(errno_text("single-instance lock"));
      // The first launcher may still be between its lock and its listen.
      auto until = std::chrono::steady_clock::now() + options.handover_limit;
      for (;;) {
        Handover h = hand_over(a, self, options.handover_limit, &error);
        if (h == Handover::Delivered) {
          *role = Role::HandedOver;
          return g;
        }
        if (h != Handover::NoListener || std::chrono::steady_clock::now() >= until)
          return fail("single instance: " + error);
        usleep(20000);
      }
    }
    unlink(sock_path.c_str());
    int err = 0;
    g->listen_fd_ = listen_on(a, &err);
    if (g->listen_fd_ < 0) return fail("single instance: bind: " + std::string(std::strerror(err)));
    g->address_ = sock_path;
  } else {
    // Abstract names vanish with their socket, so bind itself decides who is first.
    std::string name = options.name + "-" + std::to_string(getuid());
    Address a = abstract_address(name);
    for (int attempt = 0;; ++attempt) {
      int err = 0;
      g->listen_fd_ = listen_on(a, &err);
      if (g->listen_fd_ >= 0) break;
      if (err != EADDRINUSE)
        return fail("single instance: bind: " + std::string(std::strerror(err)));
      Handover h = hand_over(a, self, options.handover_limit, &error);
      if (h == Handover::Delivered) {
        *role = Role::HandedOver;
        return g;
      }
      // Another user squatting on our name must not keep the launcher from
      // starting: run unguarded.
      if (h == Handover::ForeignListener) {
        *role = Role::Primary;
        return g;
      }
      // The holder went away between our bind and connect: try again.
      if (h != Handover::NoListener || attempt >= 50) return fail("single instance: " + error);
      usleep(20000);
    }
    g->address_ = "@" + name;
  }

  if (pipe2(g->wake_, O_CLOEXEC) != 0) return fail(errno_text("single instance: pipe"));
  g->thread_ = std::thread([p = g.get()] { p->serve(); });
  *role = Role::Primary;
  return g;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::optional<SecondStart> start;
    if (same_user(fd)) {
      auto bytes = read_all(fd, std::chrono::milliseconds(2000));
      if (bytes) {
        auto decoded = decode_second_start(*bytes);
        if (decoded) {
          write_all(fd, kAck);
          start = std::move(*decoded);
        }
      }
    }
    close(fd);
    if (start && on_second_start_) on_second_start_(std::move(*start));
  }
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    if (!address_.empty() && address_[0] == '/') unlink(address_.c_str());
  }
  for (int fd : {wake_[0], wake_[1], lock_fd_})
    if (fd >= 0) close(fd);
}

}  // namespace vdm::inline base
