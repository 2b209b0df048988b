#include "base/folder_trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace vdm::inline base {

namespace fs = std::filesystem;

namespace {

std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

// No member of the group but `me`: none listed in the group file other than
// this user, and no other account with it as its primary group.
bool group_is_private_uncached(gid_t gid, uid_t me) {
  const std::string my_name = user_name(me);
  std::vector<char> buf(65536);
  group gr{};
  group* g = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) != 0) return false;
  if (g)
    for (char** m = g->gr_mem; m && *m; ++m)
      if (my_name.empty() || my_name != *m) return false;
  // The account database is read as a stream shared by the whole process.
  static std::mutex stream_mu;
  std::lock_guard lk(stream_mu);
  bool alone = true;
  ::setpwent();
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* p = nullptr;
  while (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &p) == 0 && p)
    if (p->pw_gid == gid && p->pw_uid != me) {
      alone = false;
      break;
    }
  ::endpwent();
  return alone;
}

// Remembered per group for the process: a run asks for every file it writes.
bool group_is_private(gid_t gid, uid_t me) {
  static std::mutex mu;
  static std::map<std::pair<gid_t, uid_t>, bool> known;
  {
    std::lock_guard lk(mu);
    if (auto it = known.find({gid, me}); it != known.end()) return it->second;
  }
  bool priv = group_is_private_uncached(gid, me);
  std::lock_guard lk(mu);
  known[{gid, me}] = priv;
  return priv;
}

bool others_can_write(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && !group_is_private(st.st_gid, ::geteuid());
}

std::string writable_text(const fs::path& p) {
  return "pasta insegura, outros usuarios podem alterar: " + p.string();
}

// A parent lets nobody else rename or create what is in it, or is sticky.
std::optional<std::string> unsafe_parent(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) || !others_can_write(st)) return std::nullopt;
  return writable_text(p);
}

}  // namespace

std::optional<std::string> untrusted_reason(const struct stat& st, const fs::path& shown) {
  if (st.st_uid != ::geteuid()) return "pasta insegura, de outro usuario: " + shown.string();
  if (others_can_write(st)) return writable_text(shown);
  return std::nullopt;
}

Status<std::string> install_folder_trust(const fs::path& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  const fs::path& d = ec ? dir : abs;
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (auto why = untrusted_reason(st, d)) return fail(*why);
    struct stat meta {};
    const fs::path launcher = d / ".vdmlauncher";
    if (::lstat(launcher.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode))
      if (auto why = untrusted_reason(meta, launcher)) return fail(*why);
    if (auto why = unsafe_parent(d.parent_path())) return fail(*why);
    return Unit{};
  }
  // Not there yet: whoever could create it first would own it.
  for (fs::path up = d.parent_path(); !up.empty(); up = up.parent_path()) {
    if (::stat(up.c_str(), &st) == 0) {
      if (auto why = unsafe_parent(up)) return fail(*why);
      break;
    }
    if (up == up.parent_path()) break;
  }
  return Unit{};
}

}  // namespace vdm::inline base
