// Object downloads against the loopback CDN: resume, retries and every
// failure row, with the byte counter the progress report is built on.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "engine/download.hpp"
#include "support/cdn_fixture.hpp"
#include "support/content.hpp"
#include "support/game_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vdm;
using vdm::test::read_file;
using vdm::test::write_file;

namespace {

using vdm::test::pattern;

struct DownloadTest : ::testing::Test {
  test::GameFixture g;
  test::CdnFixture cdn;
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  fs::path parts = g.dir / ".vdmlauncher" / "parts";
  std::atomic<std::int64_t> done{0};

  DownloadTest() {
    // Generous: a slow (sanitizer) build must not turn a normal gap into a
    // timeout; the stalled-transfer case picks a short one of its own.
    use_client(5s);
    g.ctx->timings.retry_unit = 1ms;
    g.ctx->timings.rename_wait = 1ms;
    fs::create_directories(parts);
  }
  // Idle keep-alive connections would hold up the server's shutdown.
  ~DownloadTest() override { g.ctx->http_client.reset(); }
  void use_client(std::chrono::milliseconds read_timeout) {
    HttpClientOptions o;
    o.read_timeout = read_timeout;
    g.ctx->http_client = *HttpClient::create(o);
  }
  // Publishes one file and gives its manifest entry.
  FileEntry publish(const std::string& p, const std::string& content, bool brotli = false) {
    auto rel = tooling::build_release({{p, content, brotli}}, {.version = "1", .exe = p});
    cdn.publish(*rel);
    return rel->files.at(0);
  }
  // Publishes one content at "a/copy1.bin" and "b/copy2.bin": two jobs of
  // one object.
  std::pair<FileEntry, FileEntry> publish_copies(const std::string& content) {
    auto rel = tooling::build_release({{"a/copy1.bin", content}, {"b/copy2.bin", content}},
                                      {.version = "1", .exe = "a/copy1.bin"});
    cdn.publish(*rel);
    return {rel->files.at(0), rel->files.at(1)};
  }
  std::string url(const FileEntry& e) { return cdn.object_url_path(e); }
  fs::path partial(const FileEntry& e) { return parts / remote_file_path(e); }
  // The folders of one operation over the fixture's install folder.
  std::shared_ptr<FolderSet> folders() {
    auto root = Beneath::open(g.dir, {});
    EXPECT_TRUE(root);
    return std::make_shared<FolderSet>(std::make_shared<const Beneath>(std::move(*root)));
  }
  GameResult<Unit> download(const FileEntry& e) {
    return block_on(download_object(folders(), *g.ctx, e, done));
  }
};

}  // namespace

TEST_F(DownloadTest, FetchesPlainAndBrotliObjects) {
  for (bool brotli : {false, true}) {
    SCOPED_TRACE(brotli ? "brotli" : "plain");
    const std::string content = pattern(700000, brotli ? 5 : 6);
    auto e = publish(brotli ? "data/packed.bin" : "data/plain.bin", content, brotli);
    done = 0;
    auto r = download(e);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(g.path(e.p)), content);
    EXPECT_FALSE(fs::exists(partial(e)));
    EXPECT_EQ(done.load(), static_cast<std::int64_t>(e.c));
    auto req = cdn.log(url(e)).at(0);
    EXPECT_FALSE(req.header("range"));
    EXPECT_EQ(req.path, "/client/objects/" + e.h.substr(0, 2) + "/" + remote_file_path(e));
  }
}

// What a partial object left by an earlier attempt turns into.
TEST_F(DownloadTest, ResumesPartialObjects) {
  const std::string content = pattern(300000);
  auto e = publish("f.bin", content);
  const std::int64_t c = static_cast<std::int64_t>(e.c);
  struct Case {
    const char* name;
    std::size_t held;                  // bytes in the partial object before the call
    tooling::Fault server;             // how the server treats a range request
    std::optional<std::string> range;  // header expected, none for no request header
    std::size_t requests;
    std::uint64_t sent;  // body bytes the server sent
  };
  std::vector<Case> cases = {
      {"206 appends the rest", 100000, {}, "bytes=100000-", 1, 200000},
      {"200 to a range starts over", 100000, {.ignore_range = true}, "bytes=100000-", 1, 300000},
      // A server that refuses every range would refuse it at every attempt
      // and every run: the partial object goes and the object comes whole.
      {"416 to a range starts over", 100000, {.refuse_range = true}, "bytes=100000-", 2, 300000},
      {"complete object needs no request", 300000, {}, std::nullopt, 0, 0},
      {"larger than the object starts over", 300001, {}, std::nullopt, 1, 300000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cdn.clear_log();
    cdn.clear_faults();
    cdn.fault(url(e), k.server);
    fs::remove(g.path(e.p));
    write_file(partial(e), k.held <= content.size() ? content.substr(0, k.held) : content + "x");
    done = static_cast<std::int64_t>(k.held);  // as counted by the run that left it

    auto r = download(e);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(g.path(e.p)), content);
    EXPECT_EQ(done.load(), c) << "counter ends at the object's size";
    EXPECT_EQ(cdn.requests(url(e)), k.requests);
    EXPECT_EQ(cdn.bytes_sent(url(e)), k.sent);
    if (k.requests) { EXPECT_EQ(cdn.log(url(e)).at(0).header("range"), k.range); }
    EXPECT_FALSE(fs::exists(partial(e)));
  }
}

TEST_F(DownloadTest, EmptyObjectIsFetchedAndFinalised) {
  auto e = publish("empty.txt", "");
  ASSERT_TRUE(download(e));
  EXPECT_TRUE(fs::is_regular_file(g.path("empty.txt")));
  EXPECT_EQ(cdn.requests(url(e)), 1u);
}

// Faults that one retry gets past; the retry resumes what the first attempt kept.
// A small object is received into memory, a larger one into its partial
// object; either way what a failed attempt received stays for the next.
TEST_F(DownloadTest, RecoversFromTransientFaults) {
  for (std::size_t size : {400000u, 40000u}) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size);
    auto e = publish("f.bin", content);
    const std::size_t cut = size * 3 / 8;
    struct Case {
      const char* name;
      test::Fault fault;
      bool resumed;
      std::chrono::milliseconds read_timeout = 5s;
    };
    std::vector<Case> cases = {
        {"body cut short", {.cut_after = cut, .times = 1}, true},
        {"stalled transfer", {.stall = 5000ms, .stall_after = cut, .times = 1}, true, 1000ms},
        {"server error", {.status = 500, .times = 1}, false},
        {"gateway error", {.status = 503, .times = 1}, false},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      use_client(k.read_timeout);
      cdn.clear_log();
      cdn.clear_faults();
      fs::remove(g.path(e.p));
      done = 0;
      cdn.fault(url(e), k.fault);
      auto r = download(e);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(g.path(e.p)), content);
      EXPECT_EQ(done.load(), static_cast<std::int64_t>(e.c));
      auto log = cdn.log(url(e));
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].header("range").has_value(), k.resumed);
      if (k.resumed) { EXPECT_LT(cdn.bytes_sent(url(e)), 2 * size - size / 4); }
      EXPECT_FALSE(fs::exists(partial(e)));
    }
  }
}

// An object trickled below the client's floor rate fails that attempt like a
// cut transfer, and the next attempt brings it.
TEST_F(DownloadTest, ATrickledObjectTakesTheRetryPath) {
  const std::string content = pattern(4000);
  auto e = publish("f.bin", content);
  HttpClientOptions o;
  o.read_timeout = 30s;
  o.min_rate = LowSpeedLimit{1024, 1s};
  g.ctx->http_client = *HttpClient::create(o);
  auto asked = std::make_shared<std::atomic<int>>(0);
  cdn.handle(url(e), [asked, content](const httplib::Request&, httplib::Response& res) {
    if (asked->fetch_add(1) > 0) return res.set_content(content, "application/octet-stream");
    res.set_content_provider(content.size(), "application/octet-stream",
                             [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(50ms);  // the server's pace
                               return sink.write(content.data() + offset, 1);
                             });
  });
  auto r = download(e);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(g.path(e.p)), content);
  EXPECT_EQ(asked->load(), 2);
  EXPECT_EQ(done.load(), static_cast<std::int64_t>(e.c));
}

// Faults that last: four attempts, then the last error with the path in front.
TEST_F(DownloadTest, PersistentFaultsEndInTheLastError) {
  const std::string content = pattern(50000);
  auto e = publish("dir/f.bin", content);
  auto wrong = e;
  wrong.h = std::string(64, 'a');  // a valid name whose object does not hash to it
  cdn.put("/client/objects/aa/" + wrong.h, content);
  auto shorter = e;  // the object ends cleanly before c
  shorter.c += 10;
  auto longer = e;  // the object runs past c
  longer.c -= 10;
  auto corrupt = publish("dir/c.bin", content, true);
  cdn.put(url(corrupt), std::string(corrupt.c, '\x55'));

  struct Case {
    const char* name;
    FileEntry entry;
    std::optional<test::Fault> fault;
    ErrorCode code;
    std::string message_prefix;
    std::size_t requests = 4;
  };
  std::vector<Case> cases = {
      {"404", e, test::Fault{.status = 404}, ErrorCode::http, "dir/f.bin: HTTP 404"},
      {"416", e, test::Fault{.status = 416}, ErrorCode::http, "dir/f.bin: HTTP 416"},
      {"always cut", e, test::Fault{.cut_after = 1000}, ErrorCode::download, "dir/f.bin: "},
      {"longer than c", longer, std::nullopt, ErrorCode::size,
       "dir/f.bin: tamanho " + std::to_string(content.size()) + " != " + std::to_string(longer.c)},
      // The first attempt fails the size check; the next ones ask for the
      // bytes past the object's end, are refused (416) and fetch it whole.
      {"shorter than c", shorter, std::nullopt, ErrorCode::size,
       "dir/f.bin: tamanho " + std::to_string(content.size()) + " != " + std::to_string(shorter.c),
       7},
      {"wrong hash", wrong, std::nullopt, ErrorCode::hash, "dir/f.bin: hash diferente ("},
      {"corrupt brotli", corrupt, std::nullopt, ErrorCode::hash, "dir/c.bin: brotli: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cdn.clear_log();
    cdn.clear_faults();
    if (k.fault) cdn.fault(url(k.entry), *k.fault);
    write_file(g.path(k.entry.p), "previous");
    done = 0;
    auto r = download(k.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_EQ(r.error().message.rfind(k.message_prefix, 0), 0u) << r.error().message;
    EXPECT_EQ(cdn.requests(url(k.entry)), k.requests);
    EXPECT_EQ(read_file(g.path(k.entry.p)), "previous");
    EXPECT_FALSE(fs::exists(fs::path(g.path(k.entry.p)).concat(".vdmnew")));
    if (k.code == ErrorCode::hash) {
      // Each attempt starts from nothing and the bad bytes are not counted.
      for (const auto& req : cdn.log(url(k.entry))) EXPECT_FALSE(req.header("range"));
      EXPECT_FALSE(fs::exists(partial(k.entry)));
      EXPECT_EQ(done.load(), 0);
    } else {
      // What arrived stays for the next run, and stays counted; bytes past
      // the object's size are neither.
      std::int64_t held = fs::exists(partial(k.entry)) ? fs::file_size(partial(k.entry)) : 0;
      EXPECT_EQ(done.load(), held);
      EXPECT_LE(held, static_cast<std::int64_t>(k.entry.c));
    }
    fs::remove(partial(k.entry));
  }
}

TEST_F(DownloadTest, BodyLabelledCompressedIsStoredAsSent) {
  const std::string content = pattern(80000);
  auto e = publish("f.bin", content);
  for (const char* label : {"gzip", "br"}) {
    SCOPED_TRACE(label);
    cdn.clear_log();
    fs::remove(g.path(e.p));
    cdn.fault(url(e), {.content_encoding = label});
    ASSERT_TRUE(download(e));
    EXPECT_EQ(read_file(g.path(e.p)), content);
    EXPECT_FALSE(cdn.log(url(e)).at(0).header("accept-encoding"));
  }
}

TEST_F(DownloadTest, ObjectNamesThatCannotBeAddressedFailAtOnce) {
  for (std::string h : {"", "a", "../../../../etc/passwd", "ab/cd"}) {
    SCOPED_TRACE(h);
    FileEntry e{.p = "x.bin", .s = 1, .h = h, .c = 1};
    auto r = download(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::bad_manifest);
    EXPECT_EQ(r.error().message, "x.bin: hash invalido no manifesto: " + h);
  }
  EXPECT_TRUE(cdn.log().empty());
  EXPECT_TRUE(fs::is_empty(parts));
}

TEST_F(DownloadTest, PauseStopsAtTheNextChunkAndKeepsTheBytes) {
  // No read timeout comes to help: the pause alone ends the silent transfer.
  use_client(24h);
  for (std::size_t size : {600000u, 60000u}) {
    SCOPED_TRACE(size);
    g.ctx->pause_requested->store(false);
    cdn.clear_log();
    fs::remove(g.path("f.bin"));
    done = 0;
    const std::string content = pattern(size);
    auto e = publish("f.bin", content);
    // Stalls until the server stops, so the pause lands mid-object however slow.
    const std::size_t first = size / 3;
    cdn.fault(url(e), {.stall = 1h, .stall_after = first, .times = 1});

    auto running = std::async(std::launch::async, [&] { return download(e); });
    while (done.load() < static_cast<std::int64_t>(first)) std::this_thread::sleep_for(1ms);
    g.ctx->pause_requested->store(true);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), game_error(ErrorCode::aborted, "aborted"));
    EXPECT_FALSE(fs::exists(g.path(e.p)));
    auto held = fs::file_size(partial(e));
    EXPECT_GE(held, first);
    EXPECT_LT(held, content.size());
    EXPECT_EQ(done.load(), static_cast<std::int64_t>(held));

    g.ctx->pause_requested->store(false);
    ASSERT_TRUE(download(e));
    EXPECT_EQ(read_file(g.path(e.p)), content);
    EXPECT_EQ(cdn.log(url(e)).at(1).header("range"), "bytes=" + std::to_string(held) + "-");
  }
}

// One object at two paths, and one path twice: the jobs take turns instead
// of writing one partial object (or one ".vdmnew") together.
TEST_F(DownloadTest, JobsSharingAFileTakeTurns) {
  use_client(5s);
  const std::string content = pattern(500000);
  auto [e1, e2] = publish_copies(content);
  ASSERT_EQ(remote_file_path(e1), remote_file_path(e2));
  cdn.fault(url(e1), {.stall = 100ms, .stall_after = 100000});

  auto set = folders();
  auto j1 = spawn_joinable(download_object(set, *g.ctx, e1, done));
  auto j2 = spawn_joinable(download_object(set, *g.ctx, e2, done));
  auto j3 = spawn_joinable(download_object(set, *g.ctx, e1, done));
  for (auto* j : {&j1, &j2, &j3}) {
    auto r = block_on(j->join());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message;
  }
  EXPECT_EQ(read_file(g.path("a/copy1.bin")), content);
  EXPECT_EQ(read_file(g.path("b/copy2.bin")), content);
  for (const auto& req : cdn.log(url(e1))) EXPECT_FALSE(req.header("range"));
  EXPECT_EQ(done.load(), static_cast<std::int64_t>(3 * e1.c));
}

// A job begun at once on a worker's thread leaves the rest to its task: the
// attempts left of four, never the first again.
TEST_F(DownloadTest, AJobBegunAtOnceLeavesItsFurtherAttemptsToItsTask) {
  const std::string content = pattern(300000);
  auto e = publish("f.bin", content);
  struct Case {
    const char* name;
    int failures;
    bool placed;
  };
  for (auto k : {Case{"fails once", 1, true}, Case{"fails three times", 3, true},
                 Case{"fails every attempt", 4, false}}) {
    SCOPED_TRACE(k.name);
    cdn.clear_log();
    cdn.clear_faults();
    cdn.fault(url(e), {.status = 503, .times = k.failures});
    ObjectDownload job(folders(), *g.ctx, e, done);
    EXPECT_FALSE(job.try_at_once());
    EXPECT_EQ(cdn.log(url(e)).size(), 1u);
    auto r = block_on(job.finish());
    EXPECT_EQ(cdn.log(url(e)).size(), k.placed ? k.failures + 1u : 4u);
    if (k.placed) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(g.path(e.p)), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), game_error(ErrorCode::http, "f.bin: HTTP 503"));
    }
  }
}

// A job that finds its file held by another sends no request: its task
// waits its turn, and it comes once the first job has put its file in place.
TEST_F(DownloadTest, AJobWhoseFileIsHeldWaitsForItsTurnWithoutARequest) {
  const std::string content = pattern(200000);
  auto [e1, e2] = publish_copies(content);
  ASSERT_EQ(url(e1), url(e2));
  const std::string body = *cdn.body(url(e1));
  std::promise<void> arrived, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> requests{0};
  cdn.handle(url(e1), [&, body](const httplib::Request&, httplib::Response& res) {
    if (requests++ == 0) {
      arrived.set_value();
      released.wait();
    }
    res.set_content(body, "application/octet-stream");
  });

  auto set = folders();
  ObjectDownload first(set, *g.ctx, e1, done), second(set, *g.ctx, e2, done);
  auto placed = std::async(std::launch::async, [&] { return first.try_at_once(); });
  arrived.get_future().wait();  // the first job holds the object now
  EXPECT_FALSE(second.try_at_once());
  EXPECT_EQ(requests.load(), 1);
  go.set_value();
  EXPECT_TRUE(placed.get());
  auto r = block_on(second.finish());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(read_file(g.path("a/copy1.bin")), content);
  EXPECT_EQ(read_file(g.path("b/copy2.bin")), content);
  EXPECT_EQ(done.load(), static_cast<std::int64_t>(2 * e1.c));
}

// An object that arrived whole but whose file cannot take its place (a
// folder of files stands there) is kept whole: the later attempts make no
// request, and the bytes stay counted for the next run.
TEST_F(DownloadTest, AnObjectWhoseFileCannotBePlacedIsKeptWhole) {
  for (std::size_t size : {300000u, 30000u}) {
    SCOPED_TRACE(size);
    cdn.clear_log();
    done = 0;
    const std::string content = pattern(size, 3);
    auto e = publish("dir/x.bin", content);
    write_file(g.path("dir/x.bin/inside"), "a folder stands where the file goes");
    auto r = download(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::io) << r.error().message;
    EXPECT_EQ(cdn.requests(url(e)), 1u);
    EXPECT_EQ(read_file(partial(e)), content);
    EXPECT_EQ(done.load(), static_cast<std::int64_t>(e.c));
    EXPECT_FALSE(fs::exists(g.path("dir/x.bin.vdmnew")));
    fs::remove_all(g.path("dir"));
    fs::remove(partial(e));
  }
}
