#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/single_instance.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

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

// Both kinds of address: a socket file in the runtime folder, and the abstract
// socket used when there is none.
class SingleInstanceProcesses : public ::testing::TestWithParam<bool> {};

TEST_P(SingleInstanceProcesses, ASecondStartHandsOverAndEndsWithZero) {
  TempDir tmp;
  bool abstract = GetParam();
  auto run = tmp / "run";
  std::filesystem::create_directory(run);
  chmod(run.c_str(), 0700);
  ScopedEnv rt("XDG_RUNTIME_DIR", abstract ? nullptr : run.c_str());
  std::string name = "com.veldmoor.test." + std::to_string(getpid()) + (abstract ? ".a" : ".f");

  Inbox inbox;
  SingleInstance::Role role{};
  SingleInstanceOptions opts;
  opts.name = name;
  auto first = SingleInstance::acquire(opts, {{"first"}, "/"}, inbox.fn(), &role);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_EQ((*first)->address()[0] == '@', abstract);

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
                         [](const auto& info) { return info.param ? "Abstract" : "RuntimeDir"; });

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

}  // namespace
}  // namespace vdm
