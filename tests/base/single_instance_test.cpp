#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/single_instance.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Runs the probe (a separate process) in `cwd`; its exit code.
int run_probe(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> argv{VDM_INSTANCE_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::Child(argv, {.cwd = cwd}).wait();
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  std::function<void(SecondStart)> fn() {
    return [this](SecondStart s) {
      std::lock_guard lk(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, MessageRoundTripsArgumentsAndFolder) {
  SecondStart s{{"/usr/bin/veldmoor-launcher", "", "--hidden", "a b", "\xff\xfe"}, "/home/ü ser"};
  auto d = decode_second_start(encode_second_start(s));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->args, s.args);
  EXPECT_EQ(d->cwd, s.cwd);
  EXPECT_FALSE(decode_second_start("").ok());
  EXPECT_FALSE(decode_second_start(std::string("cwd\0arg", 7)).ok());  // cut short
}

// Both places of the socket: the runtime folder, and the launcher's folder in
// the cache folder used when there is none.
class SingleInstanceProcesses : public ::testing::TestWithParam<bool> {};

TEST_P(SingleInstanceProcesses, ASecondStartHandsOverAndEndsWithZero) {
  TempDir tmp;
  bool no_runtime = GetParam();
  auto run = tmp / "run";
  std::filesystem::create_directory(run);
  chmod(run.c_str(), 0700);
  ScopedEnv rt("XDG_RUNTIME_DIR", no_runtime ? nullptr : run.c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").c_str());
  std::string name = "com.veldmoor.test." + std::to_string(getpid()) + (no_runtime ? ".c" : ".f");

  Inbox inbox;
  SingleInstance::Role role{};
  SingleInstanceOptions opts;
  opts.name = name;
  auto first = SingleInstance::acquire(opts, {{"first"}, "/"}, inbox.fn(), &role);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  auto folder = no_runtime ? tmp / "cache" / (name + ".instance") : run;
  EXPECT_EQ((*first)->address(), (folder / (name + ".sock")).string());
  if (no_runtime) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  }

  auto work = tmp / "work dir";
  std::filesystem::create_directory(work);
  EXPECT_EQ(run_probe({name, "--hidden", "x y"}, work), 0);
  EXPECT_EQ(run_probe({name}, tmp.path()), 0);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{name, "--hidden", "x y"}));
  EXPECT_EQ(inbox.got[0].cwd, work.string());
  EXPECT_EQ(inbox.got[1].cwd, tmp.path().string());

  // Once the first is gone, the next start is the first again.
  first->reset();
  EXPECT_EQ(run_probe({name}, tmp.path()), 3);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SingleInstanceProcesses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheFolder" : "RuntimeDir"; });

TEST(SingleInstance, AStaleSocketFileFromAKilledLauncherIsTakenOver) {
  TempDir tmp;
  std::string name = "com.veldmoor.stale";
  // A socket file nobody listens on, as a killed launcher leaves it.
  { std::ofstream(tmp / (name + ".sock")) << ""; }
  Inbox inbox;
  SingleInstance::Role role{};
  auto g = SingleInstance::acquire({.name = name, .runtime_dir = tmp.path().string()}, {{"p"}, "/"},
                                   inbox.fn(), &role);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  SingleInstance::Role second{};
  auto g2 = SingleInstance::acquire({.name = name, .runtime_dir = tmp.path().string()},
                                    {{"q", "r"}, "/tmp"}, nullptr, &second);
  ASSERT_TRUE(g2.ok()) << g2.error();
  EXPECT_EQ(second, SingleInstance::Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"q", "r"}));
}

// A Unix socket that listens and never accepts, its backlog already full.
struct Blocker {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // `path` starting with "@": an abstract name.
  explicit Blocker(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (path[0] == '@') a.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd, 0), 0);
    EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~Blocker() {
    close(filler);
    close(fd);
  }
};

TEST(SingleInstance, NothingOnTheAbstractNameOfEarlierReleasesBlocksTheStart) {
  TempDir tmp;
  ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", tmp.path().c_str());
  std::string name = "com.veldmoor.test." + std::to_string(getpid()) + ".old";
  // Earlier releases used "@NAME-UID" without a runtime folder; anyone could
  // bind it first and fill its backlog.
  Blocker squatter("@" + name + "-" + std::to_string(getuid()));
  Inbox inbox;
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire({.name = name}, {{"p"}, "/"}, inbox.fn(), &role);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_EQ(run_probe({name, "x"}, tmp.path()), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{name, "x"}));
}

TEST(SingleInstance, AHandOverNobodyTakesEndsAtItsLimit) {
  // The lock is held and the socket answers nothing: a launcher that hangs.
  // The second start gives up (exit 101) instead of waiting for ever, whether
  // the connection itself waits or the message does not fit the socket.
  for (bool accepts : {false, true}) {
    TempDir tmp;
    ScopedEnv rt("XDG_RUNTIME_DIR", tmp.path().c_str());
    std::string name = "com.veldmoor.hung";
    int lock = open((tmp / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<std::string> args{name};
    if (accepts) {
      // Room in the backlog, but a message far larger than the socket holds.
      for (int i = 0; i < 8; ++i) args.push_back(std::string(100'000, 'a'));
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = (tmp / (name + ".sock")).string();
      std::memcpy(a.sun_path, path.data(), path.size());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(listen(fd, 4), 0);
      EXPECT_EQ(run_probe(args, tmp.path()), 101);
      close(fd);
    } else {
      Blocker hung((tmp / (name + ".sock")).string());
      EXPECT_EQ(run_probe(args, tmp.path()), 101);
    }
    close(lock);
  }
}

TEST(SingleInstance, TheCacheFolderMustBeThisUsersAlone) {
  // Without a runtime folder of this user's alone, the socket goes to
  // <cache>/<name>.instance. That folder is made 0700 when it is missing or
  // merely readable by others; anything else is refused, and the start fails.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool accepted;
  } cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"readable by others", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0755); },
       true},
      {"writable by others", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0777); },
       false},
      {"writable by the group", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0770); },
       false},
      {"a link to a private folder",
       [](const fs::path& d) {
         fs::create_directory(d.string() + ".real");
         chmod((d.string() + ".real").c_str(), 0700);
         fs::create_directory_symlink(d.string() + ".real", d);
       },
       false},
      {"a file", [](const fs::path& d) { test::write_file(d, ""); }, false},
      {"another user's",
       [](const fs::path& d) {
         fs::create_directory(d);
         chmod(d.c_str(), 0700);
         if (getuid() == 0) {
           EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
         }
       },
       getuid() != 0},  // only root can give a folder away
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto run = tmp / "run";  // a runtime folder others may write to is passed over
    fs::create_directory(run);
    chmod(run.c_str(), 0777);
    ScopedEnv rt("XDG_RUNTIME_DIR", run.c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").c_str());
    std::string name = "com.veldmoor.private";
    auto folder = tmp / "cache" / (name + ".instance");
    fs::create_directories(tmp / "cache");
    c.make(folder);
    SingleInstance::Role role{};
    auto g = SingleInstance::acquire({.name = name}, {{"p"}, "/"}, nullptr, &role);
    EXPECT_EQ(g.ok(), c.accepted) << c.what << ": " << (g.ok() ? "" : g.error());
    if (!g.ok()) continue;
    EXPECT_EQ((*g)->address(), (folder / (name + ".sock")).string()) << c.what;
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all) << c.what;
  }
}

}  // namespace
}  // namespace vdm
