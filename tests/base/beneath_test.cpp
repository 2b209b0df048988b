// The link-free file module: which kernel path it takes, reads that refuse
// links, and tree removal that never leaves the folder.
#include "base/beneath.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

TEST(Beneath, KernelPathAndLinkFreeReads) {
  std::printf("openat2 beneath: %s\n", beneath_uses_openat2() ? "yes" : "no (O_NOFOLLOW walk)");
  TempDir d;
  write_file(d.path() / "outside/secret", "mine");
  write_file(d.path() / "root/real/file", "ok");
  fs::create_directory_symlink(d.path() / "outside", d.path() / "root/linked");
  fs::create_symlink(d.path() / "outside/secret", d.path() / "root/real/link");
  EXPECT_EQ(read_beneath(d.path() / "root", "real/file").value(), "ok");
  EXPECT_FALSE(read_beneath(d.path() / "root", "linked/secret"));
  EXPECT_FALSE(read_beneath(d.path() / "root", "real/link"));

  // A tree with links inside goes; what the links point at stays.
  auto root = Beneath::open(d.path() / "root", {});
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->remove_tree("real"));
  ASSERT_TRUE(root->remove_tree("linked"));
  EXPECT_TRUE(fs::is_empty(d.path() / "root"));
  EXPECT_EQ(read_file(d.path() / "outside/secret"), "mine");
}
