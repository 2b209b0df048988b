// Update runs end to end: a real check against the loopback CDN, then the
// workers, the reporter, the index and the final record; the refusals and
// failures that end a run.
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/in_use.hpp"
#include "engine/update_fixture.hpp"
#include "support/held_files.hpp"
#include "support/spawn.hpp"

// The fixture's namespace brings its helpers and its fs, json and time names.
using namespace vdm;
using namespace vdm::test;

TEST_F(UpdateTest, InstallsThenUpdatesWithObsoleteFiles) {
  auto v1 = small_release("1");
  run();  // no release held: checks first, then installs
  auto st = state();
  EXPECT_EQ(st["status"], "ready");
  EXPECT_EQ(st["justUpdated"], true);
  EXPECT_EQ(st["localVersion"], "1");
  EXPECT_EQ(st["download"], nullptr);
  EXPECT_EQ(st["progress"], nullptr);
  expect_installed(v1);
  EXPECT_FALSE(fs::exists(g.dir / ".vdmlauncher" / "parts"));
  auto idx = g.index();
  EXPECT_EQ(idx.version, "1");
  EXPECT_EQ(idx.exe, "bin/game");
  ASSERT_EQ(idx.files.size(), 4u);
  EXPECT_EQ(idx.files.at("data/b.pak").h, v1.files.at(2).h);
  EXPECT_EQ(idx.files.at("data/b.pak").s, v1.files.at(2).s);

  // The statuses in order, and the last progress record precedes the final one.
  auto statuses = g.sink->statuses();
  EXPECT_EQ(statuses.front(), "checking");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "needs-install"), statuses.end());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], "updating");
  auto last = updating_records().back();
  std::uint64_t total = 0;
  for (auto& f : v1.files) total += f.c;
  EXPECT_EQ(last["filesDone"], 4);
  EXPECT_EQ(last["files"], 4);
  EXPECT_EQ(last["done"], total);
  EXPECT_EQ(last["total"], total);
  EXPECT_EQ(updating_records().front()["file"], "");
  EXPECT_EQ(updating_records().front()["eta"], nullptr);

  // Asked again while ready: the empty pending list is held, so no check runs.
  auto checks = cdn.requests("/client/latest.json");
  g.sink->clear();
  run();
  EXPECT_EQ(cdn.requests("/client/latest.json"), checks);
  EXPECT_EQ(state()["status"], "ready");
  EXPECT_EQ(state()["justUpdated"], true);

  // v2 changes one file, drops one, adds one.
  auto v2 = publish({{"bin/game", "#!game 1"},
                     {"data/a.bin", pattern(300000, 2)},
                     {"data/b.pak", std::string(500000, 'b') + "1", true},
                     {"data/new.txt", "new"}},
                    "2");
  cdn.clear_log();
  check();
  EXPECT_EQ(state()["status"], "needs-update");
  EXPECT_EQ(state()["obsolete"], 1);
  run();
  st = state();
  EXPECT_EQ(st["status"], "ready");
  EXPECT_EQ(st["localVersion"], "2");
  EXPECT_EQ(st["obsolete"], 1) << "the check's count stays";
  expect_installed(v2);
  EXPECT_FALSE(fs::exists(g.path("data/old.txt")));
  idx = g.index();
  EXPECT_EQ(idx.version, "2");
  EXPECT_FALSE(idx.files.count("data/old.txt"));
  EXPECT_EQ(idx.files.size(), 4u);
  EXPECT_EQ(object_requests(v2), 2u) << "only the changed and the new file";
}

TEST(UpdateJobs, OrderAndWorkerCount) {
  auto job = [](std::string p, std::uint64_t c) { return FileEntry{.p = p, .c = c}; };
  const std::vector<FileEntry> list = {job("x", 5), job("a", 9), job("y", 1), job("b", 9)};
  std::vector<std::uint32_t> jobs = {0, 1, 2, 3};
  sort_by_object_size(list, jobs);
  std::vector<std::string> order;
  for (std::uint32_t at : jobs) order.push_back(list[at].p);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "x", "y"}));

  struct Case {
    std::uint32_t k;
    std::size_t jobs;
    unsigned workers;
  };
  for (auto c : {Case{0, 3, 1}, Case{20, 3, 3}, Case{6, 100, 6}, Case{20, 100, 8}, Case{4, 0, 1},
                 Case{1, 50, 1}})
    EXPECT_EQ(worker_count(c.k, c.jobs), c.workers) << c.k << " with " << c.jobs << " jobs";
}

// How many objects are in flight at once, measured at the server.
TEST_F(UpdateTest, WorkersRunInParallelUpToTheSetting) {
  struct Case {
    std::uint32_t concurrency;
    std::size_t files;
    int max_in_flight;
  };
  for (auto k : {Case{0, 3, 1}, Case{20, 3, 3}, Case{6, 100, 6}, Case{20, 24, 8}}) {
    SCOPED_TRACE(k.concurrency);
    test::GameFixture fresh;
    std::vector<tooling::ReleaseFile> files;
    for (std::size_t i = 0; i < k.files; ++i)
      files.push_back({"f/" + std::to_string(i), "content " + std::to_string(i)});
    auto rel = publish(files, "1", "f/0");
    std::atomic<int> in_flight{0}, peak{0};
    for (const auto& f : rel.files) {
      auto body = rel.objects.at(remote_file_path(f));
      const int expected = k.max_in_flight;
      cdn.handle(cdn.object_url_path(f),
                 [&, body, expected](const httplib::Request&, httplib::Response& res) {
                   int now = ++in_flight;
                   int seen = peak.load();
                   while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                   }
                   // Hold each answer until the expected number of requests is in flight
                   // (the limit only ends a run that never gets there), so a loaded
                   // machine cannot hide the parallelism, while a run with too many
                   // workers still shows them.
                   auto until = std::chrono::steady_clock::now() + 30s;
                   while (peak.load() < expected && std::chrono::steady_clock::now() < until)
                     std::this_thread::sleep_for(1ms);
                   std::this_thread::sleep_for(5ms);
                   --in_flight;
                   res.set_content(body, "application/octet-stream");
                 });
    }
    g.ctx->install_target = [dir = fresh.dir.string(), c = k.concurrency] {
      return InstallTarget{dir, c};
    };
    clear_transfer_state(*g.ctx);
    run();
    EXPECT_EQ(game_status(*g.ctx), GameStatus::ready);
    EXPECT_EQ(peak.load(), k.max_in_flight);
  }
}

TEST_F(UpdateTest, RunningClientStopsTheRunBeforeAnyDownload) {
  auto rel = publish({{"game", "new build"}, {"data", "x"}}, "1", "game");
  fs::copy_file("/bin/sleep", g.path("game"));
  // The client sleeps far longer than the test: it ends when the test kills it.
  test::Child client({g.path("game").string(), "3600"});
  ASSERT_TRUE(client.started()) << client.error();
  ASSERT_TRUE(client.wait_exec(g.path("game")));
  run();
  client.signal(SIGKILL);
  client.wait();
  auto st = state();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"],
            (json{{"code", "game-running"}, {"message", "feche o jogo para atualizar"}}));
  EXPECT_TRUE(updating_records().empty());
  EXPECT_EQ(object_requests(rel), 0u);
}

// A script client runs in its interpreter, which holds the script open: no
// ETXTBSY, yet the client is running and its file must not be replaced. The
// client is looked for where the release names it (in a subfolder too), and
// so is every other file the run would replace.
TEST_F(UpdateTest, RunningScriptClientStopsTheRun) {
  struct Case {
    const char* exe;      // the release's client
    const char* running;  // the file the running program holds
  };
  const Case cases[] = {
      {"game", "game"},
      {"bin/veldmoor-client", "bin/veldmoor-client"},
      {"bin/launch", "bin/veldmoor-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    fs::remove_all(g.dir);
    fs::create_directories(g.dir);
    clear_transfer_state(*g.ctx);
    auto rel = publish({{c.exe, "new build"}, {c.running, "new build"}, {"data", "x"}}, "1", c.exe);
    const fs::path fifo = g.dir / "hold.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "#!/bin/sh\nread line < '" + fifo.string() + "'\n";
    write_file(g.path(c.running), script);
    fs::permissions(g.path(c.running), static_cast<fs::perms>(0755));
    test::Child client({g.path(c.running).string()}, {.no_input = true});
    ASSERT_TRUE(client.started()) << client.error();
    // Seen in /proc once the interpreter has the script open.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!test::held_by_another_process(g.path(c.running)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(test::held_by_another_process(g.path(c.running)));

    run();
    client.signal(SIGKILL);
    client.wait();
    EXPECT_EQ(state()["error"],
              (json{{"code", "game-running"}, {"message", "feche o jogo para atualizar"}}));
    EXPECT_EQ(read_file(g.path(c.running)), script);
    EXPECT_EQ(object_requests(rel), 0u);
  }
}

TEST_F(UpdateTest, NotEnoughFreeSpaceStopsTheRunBeforeAnyDownload) {
  SmallTmpfs tmpfs(g.dir, "size=1m");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs";
  auto rel = publish({{"bin/game", pattern(300000, 4)}, {"big", pattern(250000, 5)}}, "1");
  run();
  auto room = free_room(g.dir);
  ASSERT_TRUE(room);
  const std::uint64_t free = room->bytes;
  std::uint64_t needed = 2 * (300000 + 250000) * 105 / 100;  // with the 5 % margin it tested
  auto st = state();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"]["code"], "disk-space");
  EXPECT_EQ(st["error"]["message"], "espaco livre insuficiente (" + std::to_string(free) + " < " +
                                        std::to_string(needed) + ")");
  EXPECT_EQ(object_requests(rel), 0u);
}

// A job that fails ends the run with its error; what finished stays
// installed and indexed, and the release stays pending for the next run.
// Workers run their jobs one after another on a blocking thread while each
// succeeds at once, and hand the others to their tasks: objects that fail
// their first request, and objects that several paths share, still end
// with every file in place and the workers back at their jobs.
TEST_F(UpdateTest, JobsThatDoNotSucceedAtOnceAreFinishedByTheirWorkers) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one object at many paths" : "every first request fails");
    test::GameFixture fresh;
    g.ctx->install_target = [dir = fresh.dir.string()] { return InstallTarget{dir, 4}; };
    clear_transfer_state(*g.ctx);
    std::vector<tooling::ReleaseFile> files = {{"bin/game", "#!game"}};
    for (int i = 0; i < 24; ++i)
      files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                       shared ? pattern(100000, 7) : pattern(1000 + i, i)});
    auto rel = publish(files, shared ? "2" : "1");
    cdn.clear_log();
    if (!shared)
      for (const auto& f : rel.files) cdn.fault(cdn.object_url_path(f), {.status = 503, .times = 1});
    run();
    EXPECT_EQ(game_status(*g.ctx), GameStatus::ready) << state().dump();
    for (const auto& [p, bytes] : rel.contents) EXPECT_EQ(read_file(fresh.dir / p), bytes) << p;
    EXPECT_EQ(updating_records().back()["filesDone"], 25);
    if (!shared) {
      EXPECT_EQ(object_requests(rel), 2 * rel.files.size());
      continue;
    }
    for (const auto& req : cdn.log(cdn.object_url_path(rel.files.at(1))))
      EXPECT_FALSE(req.header("range")) << "two jobs wrote one partial object";
  }
}

TEST_F(UpdateTest, FailedJobEndsTheRunAndKeepsTheFinishedFiles) {
  concurrency = 3;
  auto rel = publish(
      {{"bin/game", pattern(1000, 1)}, {"lost.bin", pattern(5000, 2)}, {"c", pattern(2000, 3)}},
      "1");
  const auto& lost = rel.files.at(1);
  cdn.fault(cdn.object_url_path(lost), {.status = 404});
  run();
  auto st = state();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], (json{{"code", "http"}, {"message", "lost.bin: HTTP 404"}}));
  EXPECT_EQ(st["progress"], nullptr);
  EXPECT_FALSE(fs::exists(g.path("lost.bin")));
  EXPECT_EQ(read_file(g.path("bin/game")), rel.contents.at("bin/game"));
  auto idx = g.index();
  EXPECT_TRUE(idx.files.count("bin/game"));
  EXPECT_TRUE(idx.files.count("c"));
  EXPECT_FALSE(idx.files.count("lost.bin"));
  EXPECT_FALSE(idx.version) << "the release is not complete";
  std::lock_guard lk(g.ctx->pending_mu);
  EXPECT_EQ(g.ctx->pending->size(), 3u);
}

// A CDN that sends more than an object's declared size (a body that grew,
// or one encoded on the way): that object fails its size test, and the
// bytes past it never reach the progress, which stays within its total.
TEST_F(UpdateTest, ProgressNeverPassesTheTotal) {
  for (bool brotli : {false, true}) {
    SCOPED_TRACE(brotli ? "brotli object" : "plain object");
    g.sink->clear();
    g.ctx->pending.reset();  // the next run checks the release published here
    concurrency = 3;
    auto rel = publish({{"bin/game", pattern(1000, 1)},
                        {"grown.bin", pattern(200000, 2), brotli},
                        {"c", pattern(2000, 3)}},
                       brotli ? "2" : "1");
    const auto& grown = rel.files.at(1);
    cdn.put(cdn.object_url_path(grown),
            *cdn.body(cdn.object_url_path(grown)) + std::string(100000, 'x'));
    run();
    auto st = state();
    EXPECT_EQ(st["status"], "error");
    EXPECT_EQ(st["error"]["code"], "size");
    auto records = updating_records();
    ASSERT_FALSE(records.empty());
    for (const auto& p : records) EXPECT_LE(p["done"], p["total"]) << p.dump();
    EXPECT_FALSE(fs::exists(g.path("grown.bin")));
    EXPECT_FALSE(fs::exists(g.dir / ".vdmlauncher" / "parts" / remote_file_path(grown)));
  }
}

namespace {
asio::awaitable<Unit> finished_worker() { co_return Unit{}; }
asio::awaitable<Unit> lost_worker() {
  throw std::runtime_error("worker lost");
  co_return Unit{};
}
}  // namespace

// No input ends a worker abnormally: a job's every failure is a value. Should
// one still end so, the job it held is lost and the run fails, unless a pause
// stopped it anyway. The failure recorded is the one the run ends on.
TEST_F(UpdateTest, WorkerThatEndsAbnormallyFailsTheRun) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    g.ctx->pause_requested->store(paused);
    UpdateRun run;
    std::vector<JoinHandle<Unit>> workers;
    workers.push_back(spawn_joinable(finished_worker()));
    workers.push_back(spawn_joinable(lost_worker()));
    workers.push_back(spawn_joinable(finished_worker()));
    block_on(join_workers(*g.ctx, run, workers));
    if (paused) {
      EXPECT_FALSE(run.run_error);
      continue;
    }
    ASSERT_TRUE(run.run_error);
    EXPECT_EQ(run.run_error->code, ErrorCode::error);
    EXPECT_EQ(run.run_error->message, "falha interna no download: task panicked: worker lost");
  }
}

TEST_F(UpdateTest, ObjectWithoutAnAddressFailsOnlyItsJob) {
  concurrency = 2;
  auto rel = publish({{"bin/game", "good"}}, "1");
  Manifest m{.version = "1", .exe = "bin/game", .files = rel.files};
  FileEntry bad{.p = "bad.bin", .s = 1, .h = "a", .c = 1};
  m.files.push_back(bad);
  g.ctx->last_manifest = std::make_shared<const Manifest>(m);
  g.ctx->pending = std::vector<FileEntry>{bad, rel.files.at(0)};
  run();
  auto st = state();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"]["code"], "bad-manifest");
  EXPECT_EQ(read_file(g.path("bin/game")), "good");
}
