#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/process.hpp"
#include "support/test_env.hpp"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(MakeExecutable, AddsExecuteWhereReadIsAndLeavesOthersAlone) {
  vdm::test::TempDir dir;
  struct Case {
    mode_t before, after;
  } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0700, 0700}, {0744, 0744}};
  for (const auto& c : cases) {
    auto p = dir / "client";
    vdm::test::write_file(p, "#!/bin/sh\n");
    chmod(p.c_str(), c.before);
    vdm::make_executable(p);
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
  }
  std::filesystem::create_directories(dir / "folder");
  chmod((dir / "folder").c_str(), 0600);
  vdm::make_executable(dir / "folder");  // not a file: untouched
  EXPECT_EQ(mode_of(dir / "folder"), 0600u);
  vdm::make_executable(dir / "missing");  // nothing there: no effect, no crash
}

}  // namespace
