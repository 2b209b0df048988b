// Installing a kept launcher package: verify it again, take the installer out
// of it, write it under the temporary folder and start it.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/process.hpp"
#include "formats/minisign.hpp"
#include "services/self_update.hpp"

namespace vdm {
inline namespace services {
namespace {

using Kind = InstallerLaunch::Kind;

struct Installer {
  Kind kind;
  std::string bytes;
};

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The first .exe or .msi entry of a ZIP archive held in memory.
Result<Installer, std::string> from_archive(const std::string& package) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &zerr);
  if (!src) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return fail(msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return fail(msg);
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);

  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    Kind kind;
    if (ends_with_ci(name, ".exe"))
      kind = Kind::nsis;
    else if (ends_with_ci(name, ".msi"))
      kind = Kind::msi;
    else
      continue;
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return fail(std::string(zip_strerror(za)));
    std::string bytes;
    char buf[65536];
    zip_int64_t got;
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<std::size_t>(got));
    std::string err = got < 0 ? zip_file_strerror(zf) : "";
    zip_fclose(zf);
    if (!err.empty()) return fail(err);
    return Installer{kind, std::move(bytes)};
  }
  return fail(std::string("binary for the current target not found in the archive"));
}

// What the package is, by its first bytes.
Result<Installer, std::string> recognise(const std::string& package) {
  static const std::string kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (has_prefix(package, "MZ")) return Installer{Kind::nsis, package};
  if (has_prefix(package, kCompoundFile)) return Installer{Kind::msi, package};
  if (has_prefix(package, std::string("PK\x03\x04", 4)) ||
      has_prefix(package, std::string("PK\x05\x06", 4)) ||
      has_prefix(package, std::string("PK\x07\x08", 4)))
    return from_archive(package);
  return fail(std::string("invalid updater binary format"));
}

// A new folder under the temporary folder, the installer inside.
Result<std::filesystem::path, std::string> write_installer(const Installer& inst,
                                                           const std::string& version,
                                                           const std::string& temp_dir) {
  std::error_code ec;
  std::filesystem::path tmp =
      temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(temp_dir);
  if (ec) return fail(ec.message());
  std::string tmpl = (tmp / (std::string(config::kProductName) + "-update-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return fail(std::string(std::strerror(errno)));
  std::string name = std::string(config::kProductName) + "-" + version +
                     (inst.kind == Kind::msi ? "-installer.msi" : "-installer.exe");
  std::filesystem::path file = std::filesystem::path(tmpl) / name;
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(inst.bytes.data(), static_cast<std::streamsize>(inst.bytes.size()));
    f.close();
    if (!f) return fail("failed to write " + file.string() + ": " + std::strerror(errno));
  }
  // The NSIS installer is run as a program.
  if (inst.kind == Kind::nsis && chmod(file.c_str(), 0700) != 0)
    return fail(std::string(std::strerror(errno)));
  return file;
}

// The program and its arguments, for the "passive" install mode.
InstallerLaunch launch_for(Kind kind, const std::filesystem::path& file) {
  InstallerLaunch l;
  l.kind = kind;
  l.installer_path = file.string();
  std::vector<std::string> quoted_args;
  if (kind == Kind::nsis) {
    l.program = file.string();
    l.args = {"/P", "/UPDATE"};
    quoted_args = l.args;
  } else {
    const char* root = std::getenv("SYSTEMROOT");
    l.program = root ? std::string(root) + "\\System32\\msiexec.exe" : "msiexec.exe";
    l.args = {"/i", file.string(), "/passive", "/promptrestart"};
    quoted_args = {"/i", "\"" + file.string() + "\"", "/passive", "/promptrestart"};
  }
  for (std::size_t i = 0; i < quoted_args.size(); ++i) {
    if (i) l.parameters += ' ';
    l.parameters += quoted_args[i];
  }
  return l;
}

}  // namespace

Status<std::string> start_installer_process(const InstallerLaunch& launch) {
  std::vector<std::string> argv{launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  // A bare program name is looked up on PATH; a path is executed as it is.
  auto child = spawn_clean(std::move(argv), std::string(), true);
  if (child) return ok_status<std::string>();
  switch (child.error()) {
    case ENOEXEC:
    case ENOENT: return fail(std::string("no application is associated with the installer"));
    case ENOMEM: return fail(std::string("the system is out of memory or resources"));
    default: return fail(std::string(std::strerror(child.error())));
  }
}

Status<std::string> install_update(const PendingUpdate& update, const InstallerStarter& start,
                                   const InstallOptions& options) {
  // The package is checked again before anything of it is written.
  if (auto v =
          verify_minisign(update.package, update.signature, options.public_key, update.version);
      !v)
    return fail(v.error());
  auto inst = recognise(update.package);
  if (!inst) return fail(inst.error());
  auto file = write_installer(*inst, update.version, options.temp_dir);
  if (!file) return fail(file.error());
  // An installer that did not start takes its folder with it: the package
  // is fetched again by the next check, and each failed click would otherwise
  // leave one more copy behind.
  auto started = start(launch_for(inst->kind, *file));
  if (!started) {
    std::error_code ec;
    std::filesystem::remove_all(file->parent_path(), ec);
  }
  return started;
}

void remove_installer_leftovers(const std::string& temp_dir) {
  std::error_code ec;
  std::filesystem::path tmp =
      temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(temp_dir);
  if (ec) return;
  const std::string prefixes[] = {std::string(config::kProductName) + "-update-",
                                  std::string(config::kProductName) + "-package-"};
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    bool ours_by_name = false;
    for (const auto& p : prefixes)
      ours_by_name = ours_by_name || (name.size() == p.size() + 6 && has_prefix(name, p));
    if (!ours_by_name) continue;
    // Only a real folder of this user's: never a link, nor another user's
    // folder that happens to carry the name.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // A download under way holds its folder's lock; the lock is held here
    // until the folder is gone, so a download starting meanwhile makes another.
    auto lock = FolderLock::try_take(entry.path());
    if (!lock) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

}  // namespace services
}  // namespace vdm
