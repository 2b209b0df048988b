// Update runs that stop and go on: a pause, partial objects, the index saved
// during a run, and a run killed and started again.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "engine/update_fixture.hpp"
#include "support/spawn.hpp"

// The fixture's namespace brings its helpers and its fs, json and time names.
using namespace vdm;
using namespace vdm::test;

TEST_F(UpdateTest, PauseKeepsPendingAndResumeContinuesThePartialObjects) {
  concurrency = 3;
  auto rel = publish({{"bin/game", pattern(400000, 1)},
                      {"b", pattern(400000, 2)},
                      {"c", pattern(400000, 3), true}},
                     "1");
  // Each object stalls after its first bytes until the server stops, so the
  // pause always lands while all three are part-way, however slow the run.
  for (const auto& f : rel.files)
    cdn.fault(cdn.object_url_path(f), {.stall = 1h, .stall_after = 100000, .times = 1});

  auto running = std::async(std::launch::async, [&] { run(); });
  ASSERT_TRUE(g.sink->wait_for([](const test::RecordedEvent& e) {
    return e.payload["status"] == "updating" &&
           e.payload["progress"]["done"].get<std::uint64_t>() >= 300000;
  }));
  g.ctx->pause_requested->store(true);
  running.get();
  auto st = state();
  EXPECT_EQ(st["status"], "paused");
  EXPECT_TRUE(st["progress"].is_object()) << "the last progress stays";
  {
    std::lock_guard lk(g.ctx->pending_mu);
    EXPECT_EQ(g.ctx->pending->size(), 3u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(g.dir / ".vdmlauncher" / "parts"),
                          fs::directory_iterator()),
            3);

  auto checks = cdn.requests("/client/latest.json");
  run();  // same pending list, no check
  EXPECT_EQ(cdn.requests("/client/latest.json"), checks);
  EXPECT_EQ(state()["status"], "ready");
  expect_installed(rel);
  for (const auto& f : rel.files) {
    auto log = cdn.log(cdn.object_url_path(f));
    ASSERT_EQ(log.size(), 2u);
    auto range = log[1].header("range");
    ASSERT_TRUE(range) << "resumed";
    EXPECT_GE(std::stoull(range->substr(6)), 100000u) << "from the bytes held at the pause";
  }
}

// What finished before a pause stays done: the next run fetches only the
// rest, and its progress starts from every byte already held.
TEST_F(UpdateTest, ResumeAfterPauseSkipsTheFilesFinishedBeforeIt) {
  concurrency = 2;
  std::vector<tooling::ReleaseFile> files = {{"bin/game", pattern(400000, 1)}};
  for (int i = 0; i < 5; ++i)
    files.push_back({"small/" + std::to_string(i), pattern(20000 + i, 10 + i), i % 2 == 0});
  auto rel = publish(files, "1");
  std::uint64_t small_bytes = 0;
  for (const auto& f : rel.files)
    if (f.p != "bin/game") small_bytes += f.c;
  // The largest job goes first and stalls part-way until the server stops;
  // the other worker finishes every small file meanwhile.
  cdn.fault(cdn.object_url_path(rel.files[0]), {.stall = 1h, .stall_after = 100000, .times = 1});

  auto running = std::async(std::launch::async, [&] { run(); });
  ASSERT_TRUE(g.sink->wait_for([&](const test::RecordedEvent& e) {
    return e.payload["status"] == "updating" && e.payload["progress"]["filesDone"] == 5 &&
           e.payload["progress"]["done"].get<std::uint64_t>() >= small_bytes + 100000;
  }));
  g.ctx->pause_requested->store(true);
  running.get();
  ASSERT_EQ(state()["status"], "paused");

  cdn.clear_log();
  g.sink->clear();
  run();
  EXPECT_EQ(state()["status"], "ready");
  expect_installed(rel);
  for (const auto& f : rel.files)
    EXPECT_EQ(cdn.requests(cdn.object_url_path(f)), f.p == "bin/game" ? 1u : 0u) << f.p;
  auto recs = updating_records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front()["done"], small_bytes + 100000) << "what is held, not what is left";
  EXPECT_EQ(recs.front()["filesDone"], 5);
  EXPECT_EQ(recs.front()["files"], 6);
  EXPECT_EQ(recs.back()["done"], recs.back()["total"]);
  EXPECT_EQ(g.index().files.size(), 6u);
}

// A file changed after a paused run put it in place is fetched again: the
// skip holds only for the very file that run wrote.
TEST_F(UpdateTest, ResumeFetchesAFinishedFileThatChangedSince) {
  concurrency = 2;
  auto rel = publish({{"bin/game", pattern(400000, 1)}, {"small", pattern(20000, 2)}}, "1");
  cdn.fault(cdn.object_url_path(rel.files[0]), {.stall = 1h, .stall_after = 100000, .times = 1});
  ASSERT_NO_FATAL_FAILURE(run_then_pause_after(1, 120000));

  // Same size, time set back: only the change time tells.
  auto mtime = fs::last_write_time(g.path("small"));
  write_file(g.path("small"), pattern(20000, 3));
  fs::last_write_time(g.path("small"), mtime);
  cdn.clear_log();
  run();
  EXPECT_EQ(state()["status"], "ready");
  expect_installed(rel);
  EXPECT_EQ(cdn.requests(cdn.object_url_path(rel.files[1])), 1u);
}

TEST_F(UpdateTest, PartialObjectsCountFromTheFirstRecord) {
  concurrency = 1;
  auto rel = publish({{"bin/game", pattern(300000, 7)}, {"b", pattern(200000, 8)}}, "1");
  fs::path parts = g.dir / ".vdmlauncher" / "parts";
  write_file(parts / remote_file_path(rel.files[0]), rel.contents.at("bin/game").substr(0, 100000));
  write_file(parts / remote_file_path(rel.files[1]), pattern(200001, 9));  // larger than its object
  run();
  EXPECT_EQ(state()["status"], "ready");
  auto recs = updating_records();
  EXPECT_EQ(recs.front()["done"], 100000) << "the oversized partial object is not counted";
  EXPECT_EQ(recs.back()["done"], 500000);
  for (auto& r : recs) EXPECT_LE(r["done"].get<std::uint64_t>(), 500000u);
  expect_installed(rel);
}

// Files finishing every few milliseconds: installed.json is replaced about
// once per save interval, plus the two saves at the end.
TEST_F(UpdateTest, IndexIsSavedAtMostOncePerInterval) {
  concurrency = 1;
  g.ctx->timings.index_save_every = 100ms;
  std::vector<tooling::ReleaseFile> files;
  for (int i = 0; i < 30; ++i) files.push_back({"f" + std::to_string(i), "x" + std::to_string(i)});
  auto rel = publish(files, "1", "f0");
  for (const auto& f : rel.files) cdn.fault(cdn.object_url_path(f), {.delay = 20ms});
  fs::create_directories(g.dir / ".vdmlauncher");
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // Both kinds of event, so that consecutive renames are never merged into one.
  inotify_add_watch(in, (g.dir / ".vdmlauncher").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto started = std::chrono::steady_clock::now();
  run();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(state()["status"], "ready");
  int saves = 0;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len && std::string(ev->name) == "installed.json") ++saves;
      p += sizeof(inotify_event) + ev->len;
    }
  ::close(in);
  // 30 files over at least 600 ms: a handful of periodic saves, not one per
  // file. The bound follows the run's own length, since a slow (sanitizer)
  // build stretches the run, not the rule: one save per whole interval, one
  // more for the first file, and the two at the end.
  EXPECT_GE(saves, 4);
  const int intervals = static_cast<int>(took / g.ctx->timings.index_save_every);
  EXPECT_LE(saves, intervals + 3) << "run took " << intervals << " intervals";
  EXPECT_EQ(g.index().files.size(), 30u);
}

// The launcher killed in the middle of a run: the next start resumes the
// partial objects and leaves a folder that matches the release.
TEST_F(UpdateTest, KilledRunResumesAfterRestart) {
  fs::path tool =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "vdm-update";
  if (!fs::exists(tool)) GTEST_SKIP() << "vdm-update not built";
  std::vector<tooling::ReleaseFile> files = {{"bin/game", pattern(2 << 20, 1)},
                                             {"data/big1", pattern(2 << 20, 2), true},
                                             {"data/big2", pattern(2 << 20, 3)}};
  for (int i = 0; i < 6; ++i)
    files.push_back({"small/" + std::to_string(i), pattern(50000 + i, 10 + i)});
  auto rel = publish(files, "1");
  std::uint64_t total = 0;
  for (const auto& f : rel.files) {
    total += f.c;
    // The big objects hang halfway through on the first request.
    if (f.c > 1000000)
      cdn.fault(cdn.object_url_path(f), {.stall = 20s, .stall_after = 1 << 20, .times = 1});
  }

  test::Child first(
      {tool.string(), "--cdn", cdn.base(), "--dir", g.dir.string(), "--concurrency", "4"},
      {.out = g.tmp / "first.jsonl"});
  ASSERT_TRUE(first.started()) << first.error();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (object_bytes(rel) < 3u * (1 << 20) + 6 * 50000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The client has written what it was sent once the stalled halves are on
  // disk in its parts folder.
  auto held = [&] {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(g.dir / ".vdmlauncher" / "parts", ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
  };
  deadline = std::chrono::steady_clock::now() + 30s;
  while (held() < 3u * (1 << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(held(), 3u * (1 << 20));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_FALSE(fs::is_empty(g.dir / ".vdmlauncher" / "parts"));

  cdn.clear_faults();
  const fs::path out2 = g.tmp / "second.jsonl";
  test::Child second({tool.string(), "--cdn", cdn.base(), "--dir", g.dir.string()}, {.out = out2});
  EXPECT_EQ(second.wait(), 0) << read_file(out2);
  expect_installed(rel);
  EXPECT_FALSE(fs::exists(g.dir / ".vdmlauncher" / "parts"));
  auto refetched = object_bytes(rel) - total;
  EXPECT_LT(refetched, total * 3 / 100) << "refetched " << refetched << " of " << total;
  auto last_line = read_file(out2);
  EXPECT_NE(last_line.find("\"justUpdated\":true"), std::string::npos);
}

// The launcher killed while it writes installed.json: the index on disk is
// the previous one or the new one, never half of one, and the next start
// brings the folder to the release.
TEST_F(UpdateTest, KilledDuringAnIndexSaveConverges) {
  fs::path tool =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "vdm-update";
  if (!fs::exists(tool)) GTEST_SKIP() << "vdm-update not built";
  std::vector<tooling::ReleaseFile> files;
  for (int i = 0; i < 1500; ++i)
    files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), pattern(300 + i, i)});
  auto rel = publish(files, "1", "d0/f0");
  // Slow enough that the run lasts several save intervals.
  for (const auto& f : rel.files) cdn.fault(cdn.object_url_path(f), {.delay = 4ms});
  fs::create_directories(g.dir / ".vdmlauncher");
  int in = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  inotify_add_watch(in, (g.dir / ".vdmlauncher").c_str(), IN_MODIFY);

  test::Child first({tool.string(), "--cdn", cdn.base(), "--dir", g.dir.string()},
                    {.out = "/dev/null"});
  ASSERT_TRUE(first.started()) << first.error();
  // The first write into the temporary index after some files finished.
  bool in_save = false;
  alignas(inotify_event) char buf[8192];
  for (int round = 0; !in_save && round < 600; ++round) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(in, buf, sizeof buf);
    for (char* q = buf; n > 0 && q < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      if (ev->len && std::string(ev->name) == "installed.json.tmp") in_save = true;
      q += sizeof(inotify_event) + ev->len;
    }
  }
  first.signal(SIGKILL);
  first.wait();
  ::close(in);
  ASSERT_TRUE(in_save) << "no save seen within 60 s";
  if (fs::exists(g.dir / ".vdmlauncher" / "installed.json")) {
    EXPECT_TRUE(parse_installed(read_file(g.dir / ".vdmlauncher" / "installed.json")))
        << "a whole index or none";
  }

  cdn.clear_faults();
  EXPECT_EQ(test::Child({tool.string(), "--cdn", cdn.base(), "--dir", g.dir.string()},
                        {.out = "/dev/null"})
                .wait(),
            0);
  expect_installed(rel);
  EXPECT_EQ(g.index().files.size(), rel.files.size());
  EXPECT_EQ(g.index().version, "1");
}
