/*
 * Reruns one test in a child copy of the test binary, marked by an environment variable, and
 * collects its exit code and output. Inside that child, enter_private_network moves the process
 * into new network and mount namespaces in a fixed order: unshare, make mounts private, bind each
 * overlay, bring up loopback. SilentResolver binds UDP 53 on loopback and only polls it.
 * enter_network_with_silent_resolver writes resolver files and overlays them through
 * enter_private_network.
 */
#include "support/isolation.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/spawn.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace vdm::test {
namespace {

constexpr const char* kMarker = "VDM_ISOLATED_RUN";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Root may make the namespaces directly; anyone else through a user namespace
// in which this user is root.
std::optional<std::string> unshare_namespaces() {
  // It tries without a user namespace first; only EPERM falls back to one, and any other error is
  // returned as is.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return std::nullopt;
  if (errno != EPERM) return errno_text("unshare");
  // The ids are read before the unshare, because inside a new user namespace they read as the
  // overflow ids until the maps are written.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
    return errno_text("unshare with a user namespace");
  // setgroups must be denied before an unprivileged process may write gid_map. Each map makes root
  // inside the namespace stand for the caller's single id, for example "0 1000 1".
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return errno_text("user namespace maps");
  return std::nullopt;
}

std::optional<std::string> loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first, so that setting up and running keeps the others; the set is skipped
  // when the read failed.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  std::optional<std::string> error;
  if (!ok) error = errno_text("bringing up lo");
  ::close(s);
  return error;
}

}  // namespace

bool in_isolated_run() { return std::getenv(kMarker) != nullptr; }

IsolatedRun rerun_isolated(const std::string& gtest_filter) {
  std::vector<std::string> env;
  // The child gets the parent's whole environment plus the marker, so in_isolated_run is true only
  // there.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMarker) + "=1");
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Failures before the child starts give code -1 with the reason as output.
  if (ec) return {-1, "/proc/self/exe: " + ec.message()};
  // The output goes through a file, so that the exit code comes with it.
  TempDir dir;
  IsolatedRun run;
  Child child({self.string(), "--gtest_filter=" + gtest_filter},
              {.env = env, .out = dir / "output", .err_to_out = true, .no_input = true});
  if (!child.started()) return {-1, child.error()};
  run.code = child.wait();
  // Read before the function returns, while the TempDir and its output file still exist.
  run.output = read_file(dir / "output");
  return run;
}

std::optional<std::string> enter_private_network(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& overlays) {
  if (auto e = unshare_namespaces()) return e;
  // Nothing mounted from here on may reach the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making mounts private");
  // The first bind mount that fails stops the loop and becomes the result.
  for (const auto& [source, target] : overlays) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return errno_text("bind-mounting " + target.string());
  }
  // The loopback result is the overall result: nullopt when every step worked.
  return loopback_up();
}

SilentResolver::SilentResolver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  // No exception is thrown; a failed socket or bind leaves the text in error_ for the caller to
  // check.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    error_ = errno_text("binding 127.0.0.1:53");
}

SilentResolver::~SilentResolver() { ::close(fd_); }

bool SilentResolver::wait_for_query(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  // poll does not read the datagram, so once a query has come, later calls return true at once.
  // Timeout and poll errors both give false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

std::optional<std::string> enter_network_with_silent_resolver(const std::filesystem::path& dir,
                                                              int timeout_seconds, int attempts) {
  // For example, timeout_seconds 2 and attempts 3 write "options timeout:2 attempts:3".
  write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                      std::to_string(timeout_seconds) +
                                      " attempts:" + std::to_string(attempts) + "\n");
  write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> overlays{
      {dir / "resolv.conf", "/etc/resolv.conf"}};
  // nsswitch.conf is overlaid only when the target exists, since a bind mount needs an existing
  // file to cover.
  if (std::filesystem::exists("/etc/nsswitch.conf"))
    overlays.push_back({dir / "nsswitch.conf", "/etc/nsswitch.conf"});
  return enter_private_network(overlays);
}

}  // namespace vdm::test

