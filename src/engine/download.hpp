// One job of an update run: brings a file's object from the CDN's object
// store into the install folder, resuming a partial object with a range
// request, with up to four attempts and growing waits between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/folder_set.hpp"
#include "engine/context.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

// `done_bytes` counts the bytes held on disk for the run's objects: every
// written chunk is added, every discarded partial object taken off. Returns
// when the file is in place, a pause stopped it ("aborted"), or the attempts
// are used up ("<p>: <last message>"). `folders`: the run's folders below
// the install folder it holds, opened and judged once for all its jobs; the
// partial object lies in its parts folder (kPartsFolder).
asio::awaitable<GameResult<Unit>> download_object(std::shared_ptr<FolderSet> folders,
                                                  GameContext& ctx, const FileEntry& entry,
                                                  std::atomic<std::int64_t>& done_bytes,
                                                  std::shared_ptr<const PathKeys> obsolete = {});

// One job's download in two halves, so that a worker can run its jobs one
// after another on one blocking thread: `try_at_once` makes the first
// attempt on the calling thread when no other job holds the job's file, and
// `finish`, on the worker's task, does what is left: the wait for a file
// another job holds, the further attempts and the waits between them.
// download_object is `finish` alone.
class ObjectDownload {
 public:
  ObjectDownload(std::shared_ptr<FolderSet> folders, GameContext& ctx, const FileEntry& entry,
                 std::atomic<std::int64_t>& done_bytes, std::shared_ptr<const PathKeys> obsolete = {});
  ~ObjectDownload();  // lets go of the job's file if a half still holds it
  ObjectDownload(const ObjectDownload&) = delete;
  ObjectDownload& operator=(const ObjectDownload&) = delete;

  // Blocking. True when the file is in place after one attempt. False when
  // the object has no address, another job holds the file, or the attempt
  // failed: `finish` goes on from there (and never makes that attempt
  // twice).
  bool try_at_once();

  // Waits for the job's file, then makes the attempts left (of four); lets
  // go of the file when it ends.
  asio::awaitable<GameResult<Unit>> finish();

  const FileEntry& entry() const;

 private:
  asio::awaitable<GameResult<Unit>> attempts_left();

  struct State;
  std::unique_ptr<State> st_;
};

// "<base>/objects/<first two of h>/<object name>"; none when `h` cannot name
// an object (shorter than two characters, or anything but ASCII letters and
// digits, which would reach outside the parts folder or the object store).
std::optional<std::string> object_url(const std::string& base, const FileEntry& entry);
bool valid_object_name(const FileEntry& entry);

}  // namespace engine
}  // namespace vdm
