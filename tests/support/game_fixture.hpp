// An engine context over a fresh temporary install folder, recording every
// event it emits. Engine tests build on it; the CDN side is CdnFixture.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/context.hpp"
#include "support/recording_sink.hpp"
#include "support/release_builder.hpp"
#include "support/test_env.hpp"

namespace vdm::test {

class GameFixture {
 public:
  GameFixture();

  TempDir tmp;
  std::filesystem::path dir;  // the install folder (created)
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<GameContext> ctx = std::make_shared<GameContext>();

  InstallTarget target() const;
  std::filesystem::path path(const std::string& rel) const { return dir / rel; }
  void write(const std::string& rel, const std::string& bytes) const;
  // Writes every file of the release into the install folder, as a finished
  // update would have left it (installed.json untouched).
  void install(const tooling::Release& release) const;

  // Last-write time as the engine sees it (ms since 1970), and setting it.
  double mtime_ms(const std::string& rel) const;
  void set_mtime_ms(const std::string& rel, double ms) const;

  Installed index() const;                      // installed.json as loaded
  std::string index_text() const;               // its bytes, "" when absent
  void save_index(const Installed& idx) const;  // writes installed.json
  // An index entry matching the file on disk now, for hash `h`.
  IdxEntry entry_on_disk(const std::string& rel, const std::string& h) const;
};

}  // namespace vdm::test
