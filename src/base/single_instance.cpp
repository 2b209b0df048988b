#include "base/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
#include <filesystem>
#include <optional>

namespace vdm {
inline namespace base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck[] = "ok";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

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

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits until fd is ready for `events` or `until` passes; false then.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// On a non-blocking socket, all of `bytes` before `until`.
bool write_all(int fd, const std::string& bytes, Clock::time_point until) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, until)) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// On a non-blocking socket, everything until the peer closes its side; none
// when `until` passes first, on an error, or past kMaxMessage.
std::optional<std::string> read_all(int fd, Clock::time_point until) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, until)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

enum class Handover { Delivered, NoListener, Failed };

// Everything, the connection included, ends by `until`: a launcher that hangs,
// or anything else that holds the socket, cannot keep a second start waiting.
Handover hand_over(const Address& a, const SecondStart& self, Clock::time_point until,
                   std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno_text("socket");
    return Handover::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A listener whose backlog is full refuses a non-blocking connection with
  // EAGAIN until it takes the ones waiting.
  while (connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *error = errno_text("connect");
      return Handover::NoListener;
    }
    if (Clock::now() >= until) {
      *error = "the running launcher does not take the hand-over";
      return Handover::Failed;
    }
    usleep(20000);
  }
  if (!same_user(fd)) {
    *error = "the single-instance socket belongs to another user";
    return Handover::Failed;
  }
  if (!write_all(fd, encode_second_start(self), until) || shutdown(fd, SHUT_WR) != 0) {
    *error = "the running launcher does not take the hand-over";
    return Handover::Failed;
  }
  auto ack = read_all(fd, until);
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

// Why `dir` cannot hold the socket, or none: it must be a real folder (not a
// link) that this user owns and nobody else may write to. With `tighten`, a
// folder that others may only read or enter is made 0700.
std::optional<std::string> not_private(const std::string& dir, bool tighten) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_text(dir);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno_text(dir);
  if (st.st_uid != getuid()) return dir + " belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return dir + " may be written by other users";
  if ((st.st_mode & 07777) == 0700) return std::nullopt;
  if (!tighten) return dir + " is not private";
  if (fchmod(fd, 0700) != 0) return errno_text(dir);
  return std::nullopt;
}

std::optional<std::string> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// The per-user cache folder: $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::string> cache_home() {
  if (auto x = env_dir("XDG_CACHE_HOME")) return x;
  if (auto home = env_dir("HOME")) return *home + "/.cache";
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !pw.pw_dir ||
      pw.pw_dir[0] != '/')
    return std::nullopt;
  return std::string(pw.pw_dir) + "/.cache";
}

// The folder of the socket and its lock. The runtime folder when it is this
// user's alone (the session makes it so); otherwise a folder of the launcher's
// own in the user's cache folder, where no other user can create or hold
// anything first. That one is created 0700 and checked each time: a folder
// that others may write to, or that is not this user's, is refused and the
// start fails with the reason (its files cannot be trusted, and replacing
// them would race whoever can write there).
Result<std::string, std::string> socket_folder(const SingleInstanceOptions& options) {
  std::optional<std::string> runtime =
      options.runtime_dir.empty() ? env_dir("XDG_RUNTIME_DIR") : options.runtime_dir;
  if (runtime && !not_private(*runtime, false)) return *runtime;
  auto cache = cache_home();
  if (!cache) return fail(std::string("no runtime folder and no home folder"));
  std::error_code ec;
  std::filesystem::create_directories(*cache, ec);
  std::string dir = *cache + "/" + options.name + ".instance";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(dir));
  if (auto why = not_private(dir, true)) return fail(*why);
  return dir;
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

  auto dir = socket_folder(options);
  if (!dir) return fail("single instance: " + dir.error());
  std::string sock_path = *dir + "/" + options.name + ".sock";
  if (sock_path.size() >= sizeof(sockaddr_un::sun_path))
    return fail("single instance: the socket path is too long: " + sock_path);
  Address a = file_address(sock_path);

  // The lock decides who is first; the socket file may be a stale one left by
  // a launcher that was killed, so only the lock holder replaces it.
  std::string lock_path = *dir + "/" + options.name + ".lock";
  g->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g->lock_fd_ < 0) return fail(errno_text("single-instance lock"));
  if (flock(g->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(errno_text("single-instance lock"));
    // The first launcher may still be between its lock and its listen.
    auto until = Clock::now() + options.handover_limit;
    std::string error;
    for (;;) {
      Handover h = hand_over(a, self, until, &error);
      if (h == Handover::Delivered) {
        *role = Role::HandedOver;
        return g;
      }
      if (h != Handover::NoListener || Clock::now() >= until)
        return fail("single instance: " + error);
      usleep(20000);
    }
  }
  unlink(sock_path.c_str());
  int err = 0;
  g->listen_fd_ = listen_on(a, &err);
  if (g->listen_fd_ < 0) return fail("single instance: bind: " + std::string(std::strerror(err)));
  g->address_ = sock_path;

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
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::optional<SecondStart> start;
    if (same_user(fd)) {
      auto until = Clock::now() + std::chrono::milliseconds(2000);
      auto bytes = read_all(fd, until);
      if (bytes) {
        auto decoded = decode_second_start(*bytes);
        if (decoded) {
          write_all(fd, kAck, until);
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
    unlink(address_.c_str());
  }
  for (int fd : {wake_[0], wake_[1], lock_fd_})
    if (fd >= 0) close(fd);
}

}  // namespace base
}  // namespace vdm
