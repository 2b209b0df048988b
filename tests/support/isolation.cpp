#include "support/isolation.hpp"

#include <fcntl.h>
#include <net/if.h>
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
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Root may make the namespaces directly; anyone else through a user namespace
// in which this user is root.
std::optional<std::string> unshare_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return std::nullopt;
  if (errno != EPERM) return errno_text("unshare");
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
    return errno_text("unshare with a user namespace");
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
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kMarker) + "=1");
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {-1, "/proc/self/exe: " + ec.message()};
  // The output goes through a file, so that the exit code comes with it.
  TempDir dir;
  IsolatedRun run;
  Child child({self.string(), "--gtest_filter=" + gtest_filter},
              {.env = env, .out = dir / "output", .err_to_out = true, .no_input = true});
  if (!child.started()) return {-1, child.error()};
  run.code = child.wait();
  run.output = read_file(dir / "output");
  return run;
}

std::optional<std::string> enter_private_network(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& overlays) {
  if (auto e = unshare_namespaces()) return e;
  // Nothing mounted from here on may reach the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making mounts private");
  for (const auto& [source, target] : overlays) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return errno_text("bind-mounting " + target.string());
  }
  return loopback_up();
}

}  // namespace vdm::test
