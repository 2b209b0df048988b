// What the launcher remembers of a file it put in place, and when that memory
// must not be trusted: the installed index after a file is replaced, and a
// paused run's placed files once a newer release changes them.
#include <sys/stat.h>

#include <future>

#include "update_fixture.hpp"

namespace vdm::test {
namespace {

// A file the run replaced is recorded as it now stands (its new size, time
// and hash), so the next check trusts it without hashing it again.
TEST_F(UpdateTest, AReplacedFileIsRecordedAsItNowIs) {
  small_release("1.0.0");
  check();
  run();
  ASSERT_EQ(state()["status"], "ready");
  const IdxEntry before = g.index().files.at("data/a.bin");

  auto rel = publish({{"bin/game", "#!game 1.0.0"},
                      {"data/a.bin", pattern(123457, 9)},
                      {"data/b.pak", std::string(500000, 'b') + "1.0.0", true},
                      {"data/old.txt", "old"}},
                     "2.0.0");
  check();
  ASSERT_EQ(state()["status"], "needs-update");
  run();
  ASSERT_EQ(state()["status"], "ready");
  expect_installed(rel);

  const FileEntry* changed = nullptr;
  for (const auto& f : rel.files)
    if (f.p == "data/a.bin") changed = &f;
  ASSERT_NE(changed, nullptr);
  const IdxEntry after = g.index().files.at("data/a.bin");
  EXPECT_EQ(after.h, changed->h);
  EXPECT_EQ(after.s, 123457u);
  EXPECT_NE(after.h, before.h);
  struct stat st {};
  ASSERT_EQ(::stat(g.path("data/a.bin").c_str(), &st), 0);
  EXPECT_EQ(after.m, file_time_ms(file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
}

// A paused run remembers the files it finished. When the CDN then publishes a
// release in which one of them changed, the file on disk is still the old
// release's: it is fetched again, not counted as done.
TEST_F(UpdateTest, APausedRunsFilesAreFetchedAgainWhenTheReleaseChangesThem) {
  concurrency = 2;
  auto first = publish({{"bin/game", pattern(400000, 1)}, {"small", pattern(20000, 2)}}, "1");
  cdn.fault(cdn.object_url_path(first.files[0]), {.stall = 1h, .stall_after = 100000, .times = 1});
  check();
  ASSERT_NO_FATAL_FAILURE(run_then_pause_after(1, 120000));
  ASSERT_EQ(read_file(g.path("small")), pattern(20000, 2));

  auto second = publish({{"bin/game", pattern(400000, 1)}, {"small", pattern(20000, 3)}}, "2");
  cdn.clear_faults();
  cdn.clear_log();
  check();
  run();
  EXPECT_EQ(state()["status"], "ready");
  expect_installed(second);
  EXPECT_EQ(cdn.requests(cdn.object_url_path(second.files[1])), 1u);
}

}  // namespace
}  // namespace vdm::test
