/*
 * Applies the trust rule to an already-open install folder, and takes a hold by resolving the path
 * through open_install_folder. The resulting descriptor is wrapped in a shared Beneath that every
 * step of the operation uses.
 */
#include "base/folder_hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/beneath_steps.hpp"
#include "base/folder_trust.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;
using namespace beneath_detail;

FsResult<Unit> trust_install_folder(const Beneath& dir) {
  if (auto t = dir.trusted(); !t) return t;
  // ".vdmlauncher" is judged only when it opens as a real folder. A missing one or a link is
  // passed over.
  int meta = ::openat(dir.fd(), ".vdmlauncher", kDirFlags);
  if (meta >= 0) {
    auto fault = untrusted_folder(meta, dir.path() / ".vdmlauncher");
    ::close(meta);
    if (fault) return fail(untrusted_error(std::move(*fault)));
  }
  if (auto up = unsafe_ancestor(dir.fd(), dir.path())) return fail(untrusted_error(std::move(*up)));
  return Unit{};
}

FsResult<FolderHold> FolderHold::take(const fs::path& dir, bool create) {
  auto fd = open_install_folder(dir, create);
  // A trust refusal keeps its own fault and text. Any other failure becomes its errno with the
  // path.
  if (!fd && fd.error().untrusted) return fail(untrusted_error(std::move(*fd.error().untrusted)));
  if (!fd) return fail(named(fd.error().err, dir));
  auto folder = std::shared_ptr<const Beneath>(new Beneath(fd.value(), dir));
  return FolderHold(std::move(folder));
}

}  // namespace base
}  // namespace vdm
