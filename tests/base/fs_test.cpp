/*
 * Exercises the file helpers: whole-file reads and writes of arbitrary bytes, replacement through
 * a temporary file, conversion of Unix seconds and nanoseconds to Windows file time, free-space
 * lookup, which error codes count as locked, and reading environment text.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "support/test_env.hpp"

namespace vdm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Files, WholeFileRoundTripAndReplace) {
  TempDir dir;
  // A NUL and a 0xff byte make the round trip keep the full length instead of stopping at a zero.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_whole_file(dir / "f", bytes));
  EXPECT_EQ(read_whole_file(dir / "f").value(), bytes);

  ASSERT_TRUE(write_replace(dir / "f", dir / "f.tmp", "new"));
  EXPECT_EQ(read_whole_file(dir / "f").value(), "new");
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));

  EXPECT_FALSE(read_whole_file(dir / "missing"));
  EXPECT_FALSE(read_whole_file(dir.path()));  // a folder is not a file
}

TEST(Files, FailedTempWriteLeavesTargetUntouched) {
  TempDir dir;
  test::write_file(dir / "target", "old");
  test::write_file(dir / "blocker", "x");
  // The temporary file's parent is a file, so it cannot be created.
  auto r = write_replace(dir / "target", dir / "blocker" / "t.tmp", "new");
  // The target keeps "old" and the error carries some text.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(test::read_file(dir / "target"), "old");
}

TEST(FileTimes, UnixToWindows) {
  EXPECT_EQ(windows_file_time(0, 0), 116444736000000000ull);
  // Traced: one second adds 10,000,000 ticks, and 123456789 ns adds 1234567, the remainder below a
  // tick dropped.
  EXPECT_EQ(windows_file_time(1, 123456789), 116444736000000000ull + 10'000'000ull + 1234567ull);
  // Times at or before this instant clamp to zero instead of wrapping.
  EXPECT_EQ(windows_file_time(-11644473600, 0), 0u);
  EXPECT_EQ(windows_file_time(-11644473601, 0), 0u);
}

TEST(FreeRoom, AsksTheNearestExistingFolder) {
  TempDir dir;
  auto here = free_room(dir.path());
  ASSERT_TRUE(here) << here.error();
  EXPECT_GT(here->bytes, 0u);
  // A path not yet made is answered by its nearest existing folder; an empty path also succeeds.
  auto deep = free_room(dir / "not/yet/there");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_GT(deep->bytes, 0u);
  EXPECT_TRUE(free_room(""));

  test::write_file(dir / "file", "x");
  // The search fails rather than climbing past a file.
  EXPECT_FALSE(free_room(dir / "file" / "below"));  // a file where a folder must be
}

TEST(Errors, LockedErrorsAreTheWindowsLockingOnes) {
  for (int e : {ETXTBSY, EACCES, EPERM, EBUSY})
    EXPECT_TRUE(is_locked_error(std::error_code(e, std::generic_category())));
  for (int e : {ENOENT, ENOSPC, EIO})
    EXPECT_FALSE(is_locked_error(std::error_code(e, std::generic_category())));
}

// An empty value is text, unlike an unset variable; invalid UTF-8 reads as absent.
TEST(Env, SetAndValidUtf8Only) {
  {
    test::ScopedEnv e("VDM_TEST_ENV", "");
    EXPECT_EQ(env_text("VDM_TEST_ENV"), "");
  }
  {
    test::ScopedEnv e("VDM_TEST_ENV", "\xff");
    EXPECT_FALSE(env_text("VDM_TEST_ENV"));
  }
  test::ScopedEnv e("VDM_TEST_ENV", nullptr);
  EXPECT_FALSE(env_text("VDM_TEST_ENV"));
}

}  // namespace
}  // namespace vdm
