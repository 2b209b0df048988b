#include "engine/verify.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/game_fixture.hpp"

namespace vdm {
namespace {

using test::GameFixture;

FileEntry entry(const std::string& p, const std::string& content, bool keep = false) {
  FileEntry f;
  f.p = p;
  f.s = content.size();
  f.h = tooling::sha256_hex(content);
  f.c = content.size();
  f.keep = keep;
  return f;
}

// The paths at `at`, positions in `files`.
std::vector<std::string> paths(const std::vector<FileEntry>& files,
                               const std::vector<std::uint32_t>& at) {
  std::vector<std::string> out;
  for (std::uint32_t i : at) out.push_back(files.at(i).p);
  return out;
}

class VerifyTest : public ::testing::Test {
 protected:
  GameResult<VerifyOutcome> verify(const std::vector<FileEntry>& files, bool full = false) {
    return verify_installed(*g.ctx, files, g.dir, g.ctx->pause_requested, full);
  }
  std::vector<nlohmann::json> verifying_records() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : g.sink->payloads("game:state"))
      if (p.value("status", "") == "verifying") out.push_back(p);
    return out;
  }
  GameFixture g;
};

// A folder filled by hand: every present, not kept file of the right size is
// digested; matches are recorded with their size, time and digest.
TEST_F(VerifyTest, EmptyIndexDigestsEveryFileAndRecordsMatches) {
  g.write("bin/game", "client");
  g.write("data/a.dat", "aaaa");
  g.write("conf.ini", "user edited");
  std::vector<FileEntry> files = {entry("bin/game", "client"), entry("data/a.dat", "aaaa"),
                                  entry("conf.ini", "default", /*keep=*/true)};
  auto r = verify(files);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->to_fetch.empty());
  ASSERT_EQ(r->index_record.files.size(), 2u);
  EXPECT_EQ(r->index_record.files.at("bin/game"), g.entry_on_disk("bin/game", files[0].h));
  EXPECT_EQ(g.index(), r->index_record) << "installed.json written at the end";

  auto recs = verifying_records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["progress"], (nlohmann::json{{"done", 0}, {"total", 10}, {"files", 2}}));
  auto last = g.sink->payloads("game:state").back()["progress"];
  EXPECT_LE(last["done"].get<int>(), 10);
  EXPECT_EQ(last["files"], 2);
  EXPECT_TRUE(last.contains("file"));
}

// The index vouches for a file only while its time is within 2.0 ms of the
// recorded one; beyond that it is digested again and its entry rewritten.
TEST_F(VerifyTest, IndexHitDependsOnTimeWithinTwoMilliseconds) {
  struct Case {
    double moved_ms;
    bool hit;
  };
  for (const Case& c : {Case{0.0, true}, Case{1.9, true}, Case{-1.9, true}, Case{2.0, false},
                        Case{-2.0, false}, Case{5000.0, false}}) {
    SCOPED_TRACE(c.moved_ms);
    g.sink->clear();
    g.write("a.bin", "content");
    g.set_mtime_ms("a.bin", 1700000000123.0);
    auto f = entry("a.bin", "content");
    Installed idx;
    idx.files["a.bin"] = g.entry_on_disk("a.bin", f.h);
    idx.files["a.bin"].m += c.moved_ms;
    g.save_index(idx);
    const std::string before = g.index_text();

    auto r = verify({f});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->to_fetch.empty());
    if (c.hit) {
      EXPECT_TRUE(verifying_records().empty()) << "nothing digested";
      EXPECT_EQ(g.index_text(), before) << "installed.json not written";
    } else {
      EXPECT_FALSE(verifying_records().empty());
      EXPECT_EQ(g.index().files.at("a.bin").m, 1700000000123.0);
    }
  }
}

// Cases that go to to_fetch, and the order: missing/wrong size first, then
// digest mismatches, manifest order within each.
TEST_F(VerifyTest, ToFetchOrderAndReasons) {
  g.write("B", "bbbb");              // right size, wrong content
  g.write("C", "too long content");  // wrong size
  g.write("D", "dddd");              // good
  g.write("E", "old!");              // manifest changed h, same size; index agreed with the old
  std::vector<FileEntry> files = {entry("A", "aaaa"), entry("B", "BBBB"), entry("C", "cccc"),
                                  entry("D", "dddd"), entry("E", "new!"), entry("K", "kept", true)};
  Installed idx;
  idx.files["E"] = g.entry_on_disk("E", tooling::sha256_hex("old!"));
  g.save_index(idx);

  auto r = verify(files);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(files, r->to_fetch), (std::vector<std::string>{"A", "C", "K", "B", "E"}));
  // Only B, D and E were digested: the wrong-size C never was.
  auto recs = verifying_records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["progress"]["files"], 3);
  EXPECT_EQ(recs[0]["progress"]["total"], 12);
  EXPECT_EQ(r->index_record.files.at("E").h, tooling::sha256_hex("old!")) << "old entry stays";
  EXPECT_TRUE(r->index_record.files.contains("D"));
  EXPECT_FALSE(r->index_record.files.contains("B"));
}

// Opens of the watched folders themselves, by anyone: inotify reports each
// one as it happens, so what a walk opened is counted without timing it.
class FolderOpens {
 public:
  explicit FolderOpens(const std::vector<std::filesystem::path>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& f : folders)
      if (fd_ >= 0 && ::inotify_add_watch(fd_, f.c_str(), IN_OPEN) < 0) watching_ = false;
  }
  ~FolderOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0 && watching_; }
  // Opens since the last call.
  std::size_t taken() {
    std::size_t n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if ((ev->mask & IN_OPEN) && (ev->mask & IN_ISDIR) && ev->len == 0) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    return n;
  }

 private:
  int fd_;
  bool watching_ = true;
};

// A manifest may list its files in any order (by size, by hash): one that
// interleaves more folders than a walk keeps open still costs each folder
// one open in the scan and one in the digests, and the files to fetch keep
// the manifest's order.
TEST_F(VerifyTest, InterleavedFoldersAreOpenedOncePerWalk) {
  constexpr int kFolders = 100, kPerFolder = 3;
  std::vector<FileEntry> files;
  std::vector<std::filesystem::path> folders;
  for (int i = 0; i < kFolders; ++i) folders.push_back(g.path("pack/d" + std::to_string(i)));
  for (int j = 0; j < kPerFolder; ++j)
    for (int i = 0; i < kFolders; ++i) {
      const std::string p = "pack/d" + std::to_string(i) + "/f" + std::to_string(j);
      g.write(p, p);
      files.push_back(entry(p, p));
    }
  // Two files that no longer match, met by the walk in the other order.
  files[5].h = files[102].h = std::string(64, '0');
  Installed idx;
  for (const auto& f : files) idx.files[f.p] = g.entry_on_disk(f.p, f.h);

  struct Case {
    const char* name;
    bool with_index;
    std::size_t opens_per_folder;
  };
  for (const Case& k : {Case{"the index vouches", true, 1}, Case{"every file digested", false, 2}}) {
    SCOPED_TRACE(k.name);
    if (k.with_index)
      g.save_index(idx);
    else
      std::filesystem::remove(g.path(".vdmlauncher/installed.json"));
    FolderOpens opens(folders);
    ASSERT_TRUE(opens.watching());
    auto r = verify(files);
    ASSERT_TRUE(r);
    EXPECT_EQ(opens.taken(), k.opens_per_folder * kFolders);
    if (k.with_index) {
      EXPECT_TRUE(r->to_fetch.empty());
    } else {
      EXPECT_EQ(paths(files, r->to_fetch),
                (std::vector<std::string>{"pack/d5/f0", "pack/d2/f1"}));
    }
  }
}

// A kept file that exists is never looked at; a wrong size alone does not
// fetch it.
TEST_F(VerifyTest, KeptFilePresentIsLeftAlone) {
  g.write("user.cfg", "anything at all, any size");
  auto r = verify({entry("user.cfg", "default", true)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->to_fetch.empty());
  EXPECT_TRUE(r->index_record.files.empty());
  EXPECT_TRUE(verifying_records().empty());
  EXPECT_EQ(g.index_text(), "");
}

// Things at a game path that cannot be read as a file are fetched, and a
// FIFO must not hang the verification.
TEST_F(VerifyTest, UnreadablePathsGoToFetch) {
  std::filesystem::create_directories(g.path("dir.pak"));
  struct stat st {};
  ASSERT_EQ(::stat(g.path("dir.pak").c_str(), &st), 0);
  FileEntry as_dir = entry("dir.pak", "x");
  as_dir.s = static_cast<std::uint64_t>(st.st_size);
  ASSERT_EQ(::mkfifo(g.path("pipe").c_str(), 0600), 0);
  FileEntry fifo = entry("pipe", "");
  std::vector<FileEntry> files = {as_dir, fifo};
  if (::geteuid() != 0) {
    g.write("locked", "1234");
    ::chmod(g.path("locked").c_str(), 0);
    files.push_back(entry("locked", "1234"));
  }
  auto r = verify(files);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_fetch.size(), files.size());
  EXPECT_TRUE(r->index_record.files.empty());
}

// A repair digests files the index vouches for.
TEST_F(VerifyTest, FullDigestsDespiteIndex) {
  g.write("a", "1");
  g.write("b", "22");
  std::vector<FileEntry> files = {entry("a", "1"), entry("b", "22")};
  Installed idx;
  for (const auto& f : files) idx.files[f.p] = g.entry_on_disk(f.p, f.h);
  g.save_index(idx);

  ASSERT_TRUE(verify(files, false));
  EXPECT_TRUE(verifying_records().empty());
  auto r = verify(files, true);
  ASSERT_TRUE(r);
  auto recs = verifying_records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["progress"]["files"], 2);
  EXPECT_TRUE(r->to_fetch.empty());
}

// A pause asked for while the first file is digested lets that file finish,
// starts no other, and leaves installed.json as it was.
TEST_F(VerifyTest, PauseStopsBeforeTheNextFile) {
  g.write("one", std::string(3 << 20, 'x'));
  g.write("two", "two");
  std::vector<FileEntry> files = {entry("one", std::string(3 << 20, 'x')), entry("two", "two")};
  Installed idx;
  idx.version = "0.9";
  g.save_index(idx);
  const std::string before = g.index_text();

  auto pause = g.ctx->pause_requested;
  g.sink->set_hook([pause](const test::RecordedEvent& e) {
    if (e.payload.contains("progress") && e.payload["progress"].is_object() &&
        e.payload["progress"].contains("file"))
      pause->store(true);
  });
  auto r = verify(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), game_error(ErrorCode::aborted, "aborted"));
  EXPECT_EQ(g.index_text(), before);
  for (const auto& p : g.sink->payloads("game:state"))
    if (p["progress"].is_object() && p["progress"].contains("file")) {
      EXPECT_EQ(p["progress"]["file"], "one") << "second file never started";
    }
}

// Progress records: the first read always reports, then at most one per
// interval; each later record carries the file being hashed and no status.
TEST_F(VerifyTest, ProgressRecordsAreThrottled) {
  const std::string big(5 << 20, 'b');
  g.write("big", big);
  g.write("small", "s");
  g.ctx->timings.verify_report = std::chrono::hours(1);
  ASSERT_TRUE(verify({entry("big", big), entry("small", "s")}));
  auto all = g.sink->payloads("game:state");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "verifying");
  EXPECT_EQ(
      all[1]["progress"],
      (nlohmann::json{{"done", 1 << 20}, {"total", (5 << 20) + 1}, {"files", 2}, {"file", "big"}}));

  g.sink->clear();
  g.ctx->timings.verify_report = std::chrono::milliseconds(0);
  ASSERT_TRUE(verify({entry("big", big), entry("small", "s")}, true));
  all = g.sink->payloads("game:state");
  // One record per 1 MiB read of "big" (5) and one for "small", after the first.
  EXPECT_LE(all.size(), 7u);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back()["progress"]["done"], (5 << 20) + 1);
  EXPECT_EQ(all.back()["progress"]["file"], "small");
}

}  // namespace
}  // namespace vdm
