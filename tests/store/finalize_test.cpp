// Finalisation of a downloaded object: decode, hash, ".vdmnew", rename.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/brotli_decode.hpp"
#include "store/finalize.hpp"
#include "support/content.hpp"
#include "support/release_builder.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace vdm;
using vdm::test::read_file;
using vdm::test::TempDir;
using vdm::test::write_file;

namespace {

using vdm::test::pattern;

FileEntry entry_for(const std::string& p, const std::string& content, bool brotli) {
  FileEntry e;
  e.p = p;
  e.s = content.size();
  e.h = tooling::sha256_hex(content);
  if (brotli) e.z = "br";
  return e;
}

std::string object_for(const std::string& content, bool brotli) {
  return brotli ? *tooling::brotli_compress(content, 5) : content;
}

// Sets or clears the immutable attribute: even root then cannot rename over
// the file (EPERM), which is how a held-open file looks to the rename.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A tmpfs mounted over the install folder for as long as it lives: a file
// system of its own, as small as asked.
struct InstallOnTmpfs {
  fs::path at;
  bool mounted = false;
  InstallOnTmpfs(const fs::path& dir, const std::string& size) : at(dir) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (size + ",mode=0755").c_str()) == 0;
  }
  ~InstallOnTmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  InstallOnTmpfs(const InstallOnTmpfs&) = delete;
  InstallOnTmpfs& operator=(const InstallOnTmpfs&) = delete;
};

struct FinalizeTest : ::testing::Test {
  TempDir tmp;
  fs::path install = tmp / "game";
  fs::path partial = tmp / "parts" / "object";

  // One operation: the install folder and the parts folder opened once.
  GameResult<Unit> finalize(const FileEntry& e,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(1)) {
    auto root = Beneath::open(install, {.create = true});
    auto parts = Beneath::open(partial.parent_path(), {.create = true});
    if (!root || !parts) return fail(game_error(ErrorCode::io, "folders not opened"));
    FolderSet folders(std::make_shared<const Beneath>(std::move(*root)));
    return finalize_download(folders, e, *parts, partial.filename().string(), wait);
  }
  bool no_temporary(const std::string& rel) {
    return !fs::exists(temporary_path_for(install / rel));
  }
};

}  // namespace

TEST_F(FinalizeTest, WritesPlainAndBrotliObjectsOverOldContent) {
  for (bool brotli : {false, true}) {
    SCOPED_TRACE(brotli ? "brotli" : "plain");
    const std::string content =
        pattern(3 * (1 << 20) + 123, brotli ? 1 : 2);  // several 1 MiB chunks
    write_file(install / "bin/client.dll", "old content");
    write_file(partial, object_for(content, brotli));
    auto e = entry_for("bin/client.dll", content, brotli);
    struct stat object {};
    ASSERT_EQ(::stat(partial.c_str(), &object), 0);

    auto r = finalize(e);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(install / "bin/client.dll"), content);
    EXPECT_TRUE(no_temporary("bin/client.dll"));
    struct stat placed {};
    ASSERT_EQ(::stat((install / "bin/client.dll").c_str(), &placed), 0);
    if (brotli) {
      EXPECT_TRUE(fs::exists(partial)) << "the caller removes the object";
    } else {
      // Verified, the plain object is the file: it moves, nothing is copied.
      EXPECT_FALSE(fs::exists(partial));
      EXPECT_EQ(placed.st_ino, object.st_ino);
    }
  }
}

// Eight workers finishing Brotli objects at the same moment: each decoder's
// window would take megabytes, yet together they hold no more than the
// budget, counted at their allocator, and every file comes out whole.
TEST_F(FinalizeTest, OverlappingBrotliDecodesStayWithinTheBudget) {
  constexpr int kWorkers = 8;
  const std::string content = pattern(6 << 20, 7);  // past the encoder's 4 MiB window
  const std::string object = object_for(content, true);
  std::vector<FileEntry> entries;
  std::vector<fs::path> objects;
  for (int i = 0; i < kWorkers; ++i) {
    entries.push_back(entry_for("data/f" + std::to_string(i), content, true));
    objects.push_back(tmp / "parts" / ("object" + std::to_string(i)));
    write_file(objects.back(), object);
  }
  // One operation's folders, shared by its workers as an update run shares them.
  auto root = Beneath::open(install, {.create = true});
  auto parts = Beneath::open(tmp / "parts", {.create = true});
  ASSERT_TRUE(root && parts);
  FolderSet folders(std::make_shared<const Beneath>(std::move(*root)));
  reset_decoder_memory_peak();
  std::latch start(kWorkers);
  std::vector<std::future<GameResult<Unit>>> done;
  for (int i = 0; i < kWorkers; ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      start.arrive_and_wait();
      return finalize_download(folders, entries[i], *parts, objects[i].filename().string());
    }));
  for (auto& d : done) {
    auto r = d.get();
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_LE(decoder_memory_peak(), kDecoderBudget);
  EXPECT_GE(decoder_memory_peak(), std::uint64_t{4} << 20) << "a decoder held its window";
  for (const auto& e : entries) EXPECT_EQ(read_file(install / e.p), content) << e.p;
}

// A plain object on another file system than the install folder cannot
// move there: it is copied as a Brotli object's content is.
TEST_F(FinalizeTest, PlainObjectOnAnotherFileSystemIsCopied) {
  InstallOnTmpfs tmpfs(install, "size=8m");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string content = pattern(3 * (1 << 20) + 5);
  write_file(partial, content);
  auto r = finalize(entry_for("data/f.bin", content, false));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(install / "data/f.bin"), content);
  EXPECT_TRUE(no_temporary("data/f.bin"));
  EXPECT_EQ(read_file(partial), content) << "the caller removes the object";
}

TEST_F(FinalizeTest, CreatesMissingFoldersAndAcceptsEmptyFiles) {
  write_file(partial, "");
  auto e = entry_for("a/b/c/empty.txt", "", false);
  ASSERT_TRUE(finalize(e));
  EXPECT_TRUE(fs::is_regular_file(install / "a/b/c/empty.txt"));
  EXPECT_EQ(fs::file_size(install / "a/b/c/empty.txt"), 0u);
}

// Every refusal leaves the target as it was and no ".vdmnew" behind.
TEST_F(FinalizeTest, RefusalsLeaveTargetUntouched) {
  const std::string content = pattern(200000);
  const std::string good_br = *tooling::brotli_compress(content, 5);
  struct Case {
    const char* name;
    std::string object;
    FileEntry entry;
    ErrorCode code;
    std::string message;  // exact, or a prefix when it ends in '*'
  };
  auto e_plain = entry_for("data/file.bin", content, false);
  auto e_br = entry_for("data/file.bin", content, true);
  auto wrong_h = e_plain;
  wrong_h.h = tooling::sha256_hex("something else");
  auto short_h = e_plain;
  short_h.h = "abcde";
  auto upper_h = e_plain;
  for (auto& ch : upper_h.h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string computed = tooling::sha256_hex(content);
  // A few hundred bytes that decode to 8 MiB: with its true hash, but a
  // declared size one byte short, it must not be written out.
  const std::string zeros(8 << 20, '\0');
  auto e_bomb = entry_for("data/file.bin", zeros, true);
  e_bomb.s = zeros.size() - 1;

  std::vector<Case> cases = {
      {"digest differs", content, wrong_h, ErrorCode::hash,
       "hash diferente (" + computed.substr(0, 12) + " != " + wrong_h.h.substr(0, 12) + ")"},
      {"short h is shown whole", content, short_h, ErrorCode::hash,
       "hash diferente (" + computed.substr(0, 12) + " != abcde)"},
      {"upper-case h never matches", content, upper_h, ErrorCode::hash, "hash diferente (*"},
      {"corrupt brotli", std::string(5000, '\x7f'), e_br, ErrorCode::hash, "brotli: *"},
      {"truncated brotli", good_br.substr(0, good_br.size() / 2), e_br, ErrorCode::hash,
       "brotli: fluxo incompleto"},
      {"plain bytes labelled brotli", content, e_br, ErrorCode::hash, "brotli: *"},
      {"decodes past the declared size", *tooling::brotli_compress(zeros, 5), e_bomb,
       ErrorCode::hash, "brotli: conteudo maior que o tamanho declarado (8388607)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(install / "data/file.bin", "previous");
    write_file(partial, c.object);
    auto r = finalize(c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty() && c.message.back() == '*')
      EXPECT_EQ(r.error().message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
          << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(read_file(install / "data/file.bin"), "previous");
    EXPECT_TRUE(no_temporary("data/file.bin"));
  }
}

TEST_F(FinalizeTest, MissingObjectAndBadPathFailBeforeWriting) {
  auto e = entry_for("x.bin", "abc", false);
  auto r = finalize(e);  // no partial object
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::io);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_TRUE(no_temporary("x.bin"));

  write_file(partial, "abc");
  auto bad = entry_for("../escape.bin", "abc", false);
  r = finalize(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::bad_manifest);
  EXPECT_EQ(r.error().message, "caminho invalido no manifesto: ../escape.bin");
  EXPECT_FALSE(fs::exists(tmp / "escape.bin"));
}

TEST_F(FinalizeTest, RenameOntoAFolderIsAnIoFailure) {
  fs::create_directories(install / "data/file.bin/inside");
  write_file(partial, "abc");
  auto r = finalize(entry_for("data/file.bin", "abc", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::io);
  EXPECT_EQ(r.error().message.rfind("data/file.bin: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(no_temporary("data/file.bin"));
  EXPECT_TRUE(fs::is_directory(install / "data/file.bin/inside"));
  EXPECT_EQ(read_file(partial), "abc") << "a verified object that cannot take its place stays";
}

TEST_F(FinalizeTest, LockedTargetIsRetriedThenReportedAsGameRunning) {
  write_file(install / "game.exe", "running build");
  if (!set_immutable(install / "game.exe", true)) GTEST_SKIP() << "no immutable attribute here";
  write_file(partial, "new build");
  auto e = entry_for("game.exe", "new build", false);

  auto start = std::chrono::steady_clock::now();
  auto r = finalize(e, std::chrono::milliseconds(10));
  auto took = std::chrono::steady_clock::now() - start;
  set_immutable(install / "game.exe", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::game_running);
  EXPECT_EQ(r.error().message, "game.exe: Operation not permitted");
  EXPECT_GE(took, std::chrono::milliseconds(150)) << "waits 1+2+3+4+5 units between six attempts";
  EXPECT_EQ(read_file(install / "game.exe"), "running build");
  EXPECT_TRUE(no_temporary("game.exe"));
  EXPECT_EQ(read_file(partial), "new build") << "kept for the next run";

  // Released while the finalisation waits: a later attempt succeeds.
  ASSERT_TRUE(set_immutable(install / "game.exe", true));
  auto pending =
      std::async(std::launch::async, [&] { return finalize(e, std::chrono::milliseconds(200)); });
  // The temporary file holding the whole new build comes just before the
  // first rename; the waits between attempts that follow add up to 3 s.
  const fs::path tmp = temporary_path_for(install / "game.exe");
  auto written = [&] {
    std::error_code ec;
    return fs::file_size(tmp, ec) == std::string_view("new build").size() && !ec;
  };
  while (!written() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    std::this_thread::yield();
  set_immutable(install / "game.exe", false);
  auto r2 = pending.get();
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(read_file(install / "game.exe"), "new build");
}

// A disk that fills up while the decoded file is written.
TEST_F(FinalizeTest, FullDiskFailsAsHashAndRemovesTemporary) {
  InstallOnTmpfs tmpfs(install, "size=1m");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";

  write_file(install / "big.bin", "old");
  const std::string content = pattern(3 << 20);
  write_file(partial, *tooling::brotli_compress(content, 5));
  auto r = finalize(entry_for("big.bin", content, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::hash);
  EXPECT_EQ(r.error().message, "No space left on device");
  EXPECT_EQ(read_file(install / "big.bin"), "old");
  EXPECT_TRUE(no_temporary("big.bin"));
}
