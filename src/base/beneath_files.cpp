/*
 * Makes folder paths one component at a time, splits a relative path into its folder part and last
 * name, and streams pieces into a freshly created temporary name that is renamed over the target.
 * It also reads a whole file through a Beneath folder. The path overload of read_beneath opens the
 * root folder and hands the work to the Beneath overload.
 */
#include "base/beneath_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath_steps.hpp"
#include "base/disk.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;
using namespace beneath_detail;

// An existing entry (EEXIST) passes each step even when it is not a folder, so the final stat
// rejects that case. For "/a/b" where b is a file, the result is ENOTDIR.
FsResult<Unit> make_folders(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // Empty parts, such as the one after a trailing slash, and the root itself are never passed to
    // mkdir.
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fail(plain(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(plain(errno));
  if (!S_ISDIR(st.st_mode)) return fail(plain(ENOTDIR));
  return Unit{};
}

std::pair<fs::path, std::string> split_last(const fs::path& rel) {
  fs::path clean = rel;
  // Trailing slashes are stripped before splitting. For example, "a/b/" becomes "a/b", which gives
  // {"a", "b"}. The loop stops at a path that is its own parent, such as "/".
  while (clean.has_filename() == false && clean.has_parent_path() && clean != clean.parent_path())
    clean = clean.parent_path();
  return {clean.parent_path(), clean.filename().string()};
}

FsResult<Unit> write_replace_in_pieces(const Beneath& dir, const std::string& name,
                                       const std::string& tmp_name,
                                       const std::function<void(const PieceWriter&)>& produce) {
  auto fd = dir.create_fresh(tmp_name);
  if (!fd) return fail(std::move(fd.error()));
  int err = 0;
  // The first write error is kept and every later piece is skipped. The writer's false return
  // tells produce to stop.
  produce([&](std::string_view piece) {
    if (err == 0) err = write_all(*fd, piece.data(), piece.size());
    return err == 0;
  });
  // A close error counts only when every write succeeded, so the first failure is the one
  // reported.
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    (void)dir.remove(tmp_name);
    return fail(plain(err));
  }
  return dir.rename(tmp_name, name);
}

Result<std::string, std::string> read_beneath(const fs::path& dir, const fs::path& rel) {
  auto root = Beneath::open(dir, {.create = false, .trust = true});
  if (!root) return fail(std::move(root.error().text));
  return read_beneath(*root, rel);
}

Result<std::string, std::string> read_beneath(const Beneath& root, const fs::path& rel) {
  auto [parent, name] = split_last(rel);
  // The folder part is opened without making missing folders.
  auto folder = root.folder(parent, false);
  if (!folder) return fail(std::move(folder.error().text));
  auto fd = folder->open_file(name, O_RDONLY);
  if (!fd) return fail(std::move(fd.error().text));
  std::string out;
  char buf[65536];
  // The file is read 64 KiB at a time until read returns 0. Interrupted reads are retried, and the
  // descriptor is closed on each way out.
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(*fd);
      return fail(sys_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace base
}  // namespace vdm
