// The install folder held by one operation, judged once on its descriptor.
#pragma once

#include <filesystem>
#include <memory>

#include "base/beneath.hpp"
#include "base/result.hpp"

namespace vdm {
inline namespace base {

// The install folder held by one operation (a check, an update run): opened
// once and the rule of folder_trust applied to that descriptor (the folder,
// its ".vdmlauncher", every folder above it). The operation hands the hold,
// or the FolderSet made from it, to every step that touches the folder, so a
// folder renamed or swapped for another after the rule was applied is never
// the one written to. Nothing is registered by path: two holds of one path
// are two folders when the path was swapped between them, and each
// operation works in its own.
class FolderHold {
 public:
  static FsResult<FolderHold> take(const std::filesystem::path& dir, bool create);
  FolderHold(FolderHold&& other) noexcept = default;
  FolderHold& operator=(FolderHold&&) = delete;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold() = default;

  const Beneath& folder() const { return *folder_; }
  // The held descriptor itself, to root a FolderSet on.
  const std::shared_ptr<const Beneath>& shared() const { return folder_; }

 private:
  explicit FolderHold(std::shared_ptr<const Beneath> folder) : folder_(std::move(folder)) {}
  std::shared_ptr<const Beneath> folder_;
};

// The folder, its ".vdmlauncher" when that is a real folder, and every folder
// above it, judged on the opened descriptor.
FsResult<Unit> trust_install_folder(const Beneath& dir);

}  // namespace base
}  // namespace vdm
