#include "engine/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "async/runtime.hpp"
#include "base/beneath.hpp"
#include "base/debug_assert.hpp"
#include "base/folder_set.hpp"
#include "base/disk.hpp"
#include "base/fs.hpp"
#include "engine/file_gate.hpp"
#include "net/cdn.hpp"
#include "net/http_client.hpp"
#include "store/finalize.hpp"

namespace vdm {
inline namespace engine {
namespace {

std::string errno_text(int e) { return errno_message(e); }

struct Transfer {
  std::shared_ptr<HttpClient> http;
  std::string url;
  std::string object;  // the partial object's name in the parts folder
  std::uint64_t c = 0;
  std::shared_ptr<std::atomic<bool>> pause;
  std::atomic<std::int64_t>* done_bytes = nullptr;
  // The folders the operation holds below the install folder; the parts
  // folder is one of them.
  std::shared_ptr<FolderSet> folders;
};

// The parts folder, reached without following a link (one standing where a
// folder belongs is replaced by a real folder).
FsResult<std::shared_ptr<const Beneath>> parts_folder(const Transfer& t) {
  return t.folders->made(kPartsFolder);
}

const std::string& partial_name(const Transfer& t) { return t.object; }

// The partial object's size; none when there is none, or when what has its
// name is not a plain file of one name (a link, a hard link, a folder).
std::optional<std::uint64_t> partial_size(const Transfer& t) {
  auto parts = parts_folder(t);
  if (!parts) return std::nullopt;
  auto st = (*parts)->stat(partial_name(t));
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

void remove_partial(const Transfer& t) {
  if (auto parts = parts_folder(t)) (void)(*parts)->remove_tree(partial_name(t));
}

// The partial object goes, and its bytes leave the counter.
void drop_partial(const Transfer& t, const Beneath& parts, std::uint64_t held) {
  *t.done_bytes -= static_cast<std::int64_t>(held);
  (void)parts.remove(partial_name(t));
}

GameError size_error(std::uint64_t size, std::uint64_t c) {
  return game_error(ErrorCode::size, "tamanho " + std::to_string(size) + " != " + std::to_string(c));
}

// The request for the object from byte `from` on (the whole object for 0).
HttpRequest object_request(const Transfer& t, std::uint64_t from) {
  HttpRequest req;
  req.url = t.url;
  req.decode_content = false;  // the object is stored exactly as sent; c counts those bytes
  if (from > 0) req.range_from = from;
  req.cancel = t.pause;  // a pause ends even a transfer that receives nothing
  return req;
}

// What every way of receiving an object watches in its body. A pause ends
// the transfer at the next chunk. More than the object can hold is already
// a failed size check: the chunk is neither kept nor counted, so a
// misbehaving server (a growing body, one encoded on the way) fills neither
// the disk nor the progress past the object.
struct BodyWatch {
  explicit BodyWatch(const Transfer& transfer) : t(transfer) {}
  const Transfer& t;
  bool aborted = false;
  std::optional<std::uint64_t> oversized;  // the object's size as far as it came, once past c

  // Whether `chunk` may join the `have` bytes of the object already held.
  bool admits(std::string_view chunk, std::uint64_t have) {
    if (t.pause->load()) {
      aborted = true;
      return false;
    }
    if (chunk.size() > t.c - have) {
      oversized = have + chunk.size();
      return false;
    }
    return true;
  }

  // A transfer the pause cancelled was paused too, whatever chunk it was on.
  void ended(const Result<HttpHead, HttpError>& r) {
    if (!r && r.error().kind == HttpErrorKind::stopped && t.pause->load()) aborted = true;
  }
};

// One request for the object from byte `n` on (the whole object for 0),
// appended to the partial object. `range_refused`: the server answered 416
// to the range; nothing was written.
GameResult<Unit> request_object(const Transfer& t, const Beneath& parts, std::uint64_t n,
                                bool& range_refused) {
  auto& done = *t.done_bytes;
  const std::string name = partial_name(t);
  const HttpRequest req = object_request(t, n);

  int fd = -1;
  std::optional<GameError> err;
  BodyWatch watch(t);
  std::uint64_t on_disk = n;

  auto on_head = [&](const HttpHead& head) {
    if (head.status == 200) {
      if (n > 0) done -= static_cast<std::int64_t>(n);
      n = 0;
    } else if (head.status == 416 && n > 0) {
      range_refused = true;
      return false;
    } else if (head.status != 206) {
      err = game_error(ErrorCode::http, "HTTP " + std::to_string(head.status));
      return false;
    }
    // Resumed: appended to the plain file of one name found above. Afresh:
    // created new with O_EXCL, whatever had the name unlinked first.
    auto opened = n > 0 ? parts.open_file(name, O_WRONLY | O_APPEND) : parts.create_fresh(name);
    if (!opened) {
      err = game_error(ErrorCode::io, opened.error().text);
      return false;
    }
    fd = *opened;
    on_disk = n;
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (!watch.admits(chunk, on_disk)) return false;
    if (int e = write_all(fd, chunk.data(), chunk.size())) {
      err = game_error(ErrorCode::io, errno_text(e));
      return false;
    }
    done += static_cast<std::int64_t>(chunk.size());
    on_disk += chunk.size();
    return true;
  };

  auto r = t.http->get_streamed(req, on_head, on_data);
  watch.ended(r);
  if (fd >= 0 && ::close(fd) != 0 && !err && !watch.aborted)
    err = game_error(ErrorCode::io, errno_text(errno));
  if (watch.aborted) return fail(aborted_error());
  if (range_refused) return fail(game_error(ErrorCode::http, "HTTP 416"));
  if (err) return fail(std::move(*err));
  if (watch.oversized) {
    // What came cannot be this object, nor continued into it.
    drop_partial(t, parts, on_disk);
    return fail(size_error(*watch.oversized, t.c));
  }
  if (!r) return fail(game_error(ErrorCode::download, r.error().text));

  std::uint64_t size = partial_size(t).value_or(0);
  if (size != t.c) return fail(size_error(size, t.c));
  return ok_status<GameError>();
}

// One attempt at an object: leaves the whole object (c bytes) in the
// partial object, or says why not. Blocking.
GameResult<Unit> fetch_object(const Transfer& t) {
  auto opened = parts_folder(t);
  if (!opened) return fail(game_error(ErrorCode::io, opened.error().text));
  const Beneath& parts = **opened;
  const std::string name = partial_name(t);
  std::optional<std::uint64_t> held = partial_size(t);
  // Anything else planted under the partial object's name goes, the name
  // itself: the object is fetched into a fresh file.
  if (!held && parts.stat(name)) (void)parts.remove_tree(name);
  std::uint64_t n = held.value_or(0);
  if (n > t.c) {
    drop_partial(t, parts, n);
    held.reset();
    n = 0;
  }
  if (held && n == t.c) return ok_status<GameError>();

  bool range_refused = false;
  auto r = request_object(t, parts, n, range_refused);
  if (!range_refused) return r;
  // A server that cannot continue this partial object (416) would refuse
  // it at every attempt and every run: it goes, and the object comes whole.
  drop_partial(t, parts, n);
  range_refused = false;
  return request_object(t, parts, 0, range_refused);
}

// Objects of up to this size stored plain are received whole into memory
// and written straight to their file: for a small file, creating, stating,
// opening, reading, moving and removing a partial object cost more than
// its transfer, and every worker's creates and moves queue on the one parts
// folder.
constexpr std::uint64_t kReceivedWhole = 64 * 1024;

bool received_whole(const FileEntry& entry) {
  return entry.c <= kReceivedWhole && !(entry.z && *entry.z == "br");
}

// What came of a small object whose transfer ended short becomes its
// partial object, so the next attempt (or run) continues it with a range
// request as it would any other. Bytes that cannot be kept leave the
// counter.
void keep_partial(const Transfer& t, const Beneath& parts, const std::string& got) {
  if (got.empty()) return;
  auto created = parts.create_fresh(partial_name(t));
  bool kept = false;
  if (created) {
    kept = write_all(*created, got.data(), got.size()) == 0;
    kept = ::close(*created) == 0 && kept;
  }
  if (!kept) drop_partial(t, parts, got.size());
}

// One attempt at an object received whole (received_whole, and no partial
// object of it): the object into this thread's buffer, then into place.
GameResult<Unit> receive_object(const Transfer& t, const Beneath& parts, const FileEntry& entry,
                                std::chrono::milliseconds rename_wait, const PathKeys& obsolete) {
  auto& done = *t.done_bytes;
  thread_local std::string body;  // kept between this thread's jobs
  body.clear();
  body.reserve(t.c);
  const HttpRequest req = object_request(t, 0);

  std::optional<GameError> err;
  BodyWatch watch(t);
  auto on_head = [&](const HttpHead& head) {
    if (head.status == 200 || head.status == 206) return true;
    err = game_error(ErrorCode::http, "HTTP " + std::to_string(head.status));
    return false;
  };
  auto on_data = [&](std::string_view chunk) {
    if (!watch.admits(chunk, body.size())) return false;
    body.append(chunk);
    done += static_cast<std::int64_t>(chunk.size());
    return true;
  };

  auto r = t.http->get_streamed(req, on_head, on_data);
  watch.ended(r);
  if (watch.oversized) {
    done -= static_cast<std::int64_t>(body.size());
    return fail(size_error(*watch.oversized, t.c));
  }
  if (watch.aborted || err || !r || body.size() != t.c) {
    keep_partial(t, parts, body);
    if (watch.aborted) return fail(aborted_error());
    if (err) return fail(std::move(*err));
    if (!r) return fail(game_error(ErrorCode::download, r.error().text));
    return fail(size_error(body.size(), t.c));
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  auto placed = finalize_received(*t.folders, entry, {bytes, body.size()}, rename_wait, obsolete);
  if (placed) return placed;
  if (placed.error().code == ErrorCode::hash)
    done -= static_cast<std::int64_t>(body.size());  // the object was wrong: none of it stays
  else
    keep_partial(t, parts, body);  // whole: the next attempt needs no transfer
  return placed;
}

// One attempt: the object, then the file, in one blocking call (a hand-over
// between threads per step costs more than the step itself for a small
// file). A routine that throws fails the attempt as "io".
GameResult<Unit> attempt_blocking(const Transfer& t, const FileEntry& entry,
                                  std::chrono::milliseconds rename_wait,
                                  const std::shared_ptr<const PathKeys>& obsolete) {
  static const PathKeys kNone;
  const PathKeys& dropped = obsolete ? *obsolete : kNone;
  try {
    auto parts = parts_folder(t);
    if (!parts) return fail(game_error(ErrorCode::io, parts.error().text));
    if (received_whole(entry) && !(*parts)->stat(partial_name(t)))
      return receive_object(t, **parts, entry, rename_wait, dropped);
    auto fetched = fetch_object(t);
    if (!fetched) return fetched;
    auto finished =
        finalize_download(*t.folders, entry, **parts, t.object, rename_wait, dropped);
    if (finished) remove_partial(t);
    return finished;
  } catch (...) {
    return fail(game_error(ErrorCode::io, describe_exception(std::current_exception())));
  }
}

// Failures another attempt cannot mend: the client holds the file, or the
// disk is full.
bool retry_cannot_help(ErrorCode code) {
  return code == ErrorCode::game_running || code == ErrorCode::disk_space;
}

bool ascii_alnum(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

}  // namespace

bool valid_object_name(const FileEntry& entry) {
  if (entry.h.size() < 2) return false;
  for (char ch : entry.h)
    if (!ascii_alnum(ch)) return false;
  return true;
}

std::optional<std::string> object_url(const std::string& base, const FileEntry& entry) {
  if (!valid_object_name(entry)) return std::nullopt;
  return base + "/objects/" + entry.h.substr(0, 2) + "/" + remote_file_path(entry);
}

struct ObjectDownload::State {
  const FileEntry& entry;
  GameContext& ctx;
  std::shared_ptr<const PathKeys> obsolete;
  Transfer t;
  // None when the object has no address: the job fails without a request.
  std::optional<GameError> refused;
  GateHold hold;
  int attempts = 0;  // made so far, of four
  std::optional<GameError> last;  // the failure of the attempt last made

  State(const FileEntry& e, GameContext& c) : entry(e), ctx(c) {}
};

ObjectDownload::ObjectDownload(std::shared_ptr<FolderSet> folders, GameContext& ctx,
                               const FileEntry& entry, std::atomic<std::int64_t>& done_bytes,
                               std::shared_ptr<const PathKeys> obsolete)
    : st_(std::make_unique<State>(entry, ctx)) {
  st_->obsolete = std::move(obsolete);
  auto url = object_url(client_base(), entry);
  if (!url) {
    st_->refused =
        game_error(ErrorCode::bad_manifest, entry.p + ": hash invalido no manifesto: " + entry.h);
    return;
  }
  Transfer& t = st_->t;
  t.http = ctx.http_client;
  t.url = std::move(*url);
  t.object = remote_file_path(entry);
  t.c = entry.c;
  t.pause = ctx.pause_requested;
  t.done_bytes = &done_bytes;
  t.folders = std::move(folders);

  const std::filesystem::path& install_dir = t.folders->root().path();
  if (auto target = safe_join(install_dir, entry.p)) st_->hold.want("dst:" + target->string());
  st_->hold.want("obj:" + (install_dir / kPartsFolder / t.object).string());
}

ObjectDownload::~ObjectDownload() = default;

const FileEntry& ObjectDownload::entry() const { return st_->entry; }

bool ObjectDownload::try_at_once() {
  State& s = *st_;
  VDM_DEBUGASSERT(s.attempts == 0);  // the first attempt only
  if (s.refused || s.attempts > 0 || s.ctx.pause_requested->load()) return false;
  if (!s.hold.try_take()) return false;
  s.attempts = 1;
  auto r = attempt_blocking(s.t, s.entry, s.ctx.timings.rename_wait, s.obsolete);
  if (r) {
    s.hold.release();
    return true;
  }
  s.last = std::move(r.error());
  return false;
}

asio::awaitable<GameResult<Unit>> ObjectDownload::finish() {
  auto r = co_await attempts_left();
  st_->hold.release();
  co_return r;
}

asio::awaitable<GameResult<Unit>> ObjectDownload::attempts_left() {
  State& s = *st_;
  if (s.refused) co_return fail(*s.refused);
  co_await s.hold.take();

  auto& pause = *s.ctx.pause_requested;
  for (;;) {
    if (s.last) {
      // What the attempt just made left: an end, or a wait before the next.
      GameError& e = *s.last;
      if (pause.load() || e.code == ErrorCode::aborted) co_return fail(aborted_error());
      if (retry_cannot_help(e.code)) co_return fail(std::move(e));
      if (e.code == ErrorCode::hash) {
        // The object itself was wrong: the next attempt starts from nothing.
        if (auto n = partial_size(s.t)) *s.t.done_bytes -= static_cast<std::int64_t>(*n);
        remove_partial(s.t);
      }
      co_await sleep_for(s.ctx.timings.retry_unit * (s.attempts * s.attempts));
      if (s.attempts == 4) co_return fail(game_error(e.code, s.entry.p + ": " + e.message));
    }
    if (pause.load()) co_return fail(aborted_error());
    ++s.attempts;
    // Closures are named before they are awaited: GCC 12 destroys a closure
    // temporary inside a co_await expression twice.
    auto attempt = [&s] {
      return attempt_blocking(s.t, s.entry, s.ctx.timings.rename_wait, s.obsolete);
    };
    auto done = co_await run_blocking(std::move(attempt));
    if (!done) {
      s.last = game_error(ErrorCode::io, done.error().text);
      continue;
    }
    if (*done) co_return std::move(*done);
    s.last = std::move(done->error());
  }
}

asio::awaitable<GameResult<Unit>> download_object(std::shared_ptr<FolderSet> folders,
                                                  GameContext& ctx, const FileEntry& entry,
                                                  std::atomic<std::int64_t>& done_bytes,
                                                  std::shared_ptr<const PathKeys> obsolete) {
  ObjectDownload job(std::move(folders), ctx, entry, done_bytes, std::move(obsolete));
  co_return co_await job.finish();
}

}  // namespace engine
}  // namespace vdm
