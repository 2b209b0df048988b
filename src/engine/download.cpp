#include "engine/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "async/runtime.hpp"
#include "base/beneath.hpp"
#include "base/debug_assert.hpp"
#include "base/folder_set.hpp"
#include "base/disk.hpp"
#include "base/fs.hpp"
#include "net/cdn.hpp"
#include "net/http_client.hpp"
#include "store/finalize.hpp"

namespace vdm {
inline namespace engine {
namespace {

std::string errno_text(int e) { return errno_message(e); }

// Keeps two jobs off the same file: a manifest may name one object at two
// paths (both would write one partial object) or one path twice (both would
// write one ".vdmnew"). Whoever comes second waits its turn; waiters are
// served first come, first served.
class KeyedGate {
 public:
  asio::awaitable<void> acquire(const std::string& key) {
    OneShot<Unit> turn;
    {
      std::lock_guard lk(mu_);
      auto [it, fresh] = held_.try_emplace(key);
      if (fresh) co_return;
      it->second.push_back(turn);
    }
    co_await turn.receive();
  }

  void release(const std::string& key) {
    std::optional<OneShot<Unit>> next;
    {
      std::lock_guard lk(mu_);
      auto it = held_.find(key);
      VDM_DEBUGASSERT(it != held_.end());  // released by a job that never acquired it
      if (it == held_.end()) return;
      if (it->second.empty()) {
        held_.erase(it);
        return;
      }
      next = it->second.front();
      it->second.pop_front();
    }
    next->send(Unit{});
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<OneShot<Unit>>> held_;
};

KeyedGate& gate() {
  static KeyedGate* g = new KeyedGate;  // never destroyed: detached tasks may outlive exit
  return *g;
}

// Releases the keys it holds, in reverse order, however the call ends.
class GateHold {
 public:
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) gate().release(*it);
  }
  asio::awaitable<void> take(std::string key) {
    co_await gate().acquire(key);
    keys_.push_back(std::move(key));
  }

 private:
  std::vector<std::string> keys_;
};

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

// One request for the object from byte `n` on (the whole object for 0),
// appended to the partial object. `range_refused`: the server answered 416
// to the range; nothing was written.
GameResult<Unit> request_object(const Transfer& t, const Beneath& parts, std::uint64_t n,
                                bool& range_refused) {
  auto& done = *t.done_bytes;
  const std::string name = partial_name(t);
  HttpRequest req;
  req.url = t.url;
  req.decode_content = false;  // the object is stored exactly as sent; c counts those bytes
  if (n > 0) req.range_from = n;
  req.cancel = t.pause;  // a pause ends even a transfer that receives nothing

  int fd = -1;
  std::optional<GameError> err;
  bool aborted = false;
  bool oversized = false;
  std::uint64_t on_disk = n;
  std::uint64_t received = 0;  // the object's size as far as it came, once past c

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
    if (t.pause->load()) {
      aborted = true;
      return false;
    }
    // More than the object can hold is already a failed size check: the
    // chunk is neither written nor counted, so a misbehaving server (a
    // growing body, one encoded on the way) fills neither the disk nor the
    // progress past the object.
    if (chunk.size() > t.c - on_disk) {
      oversized = true;
      received = on_disk + chunk.size();
      return false;
    }
    if (int e = write_all(fd, chunk.data(), chunk.size())) {
      err = game_error(ErrorCode::io, errno_text(e));
      return false;
    }
    done += static_cast<std::int64_t>(chunk.size());
    on_disk += chunk.size();
    return true;
  };

  auto r = t.http->get_streamed(req, on_head, on_data);
  if (!r && r.error().kind == HttpErrorKind::stopped && t.pause->load()) aborted = true;
  if (fd >= 0 && ::close(fd) != 0 && !err && !aborted)
    err = game_error(ErrorCode::io, errno_text(errno));
  if (aborted) return fail(aborted_error());
  if (range_refused) return fail(game_error(ErrorCode::http, "HTTP 416"));
  if (err) return fail(std::move(*err));
  if (oversized) {
    // What came cannot be this object, nor continued into it.
    drop_partial(t, parts, on_disk);
    return fail(size_error(received, t.c));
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

asio::awaitable<GameResult<Unit>> one_attempt(const Transfer& t, const FileEntry& entry,
                                              std::chrono::milliseconds rename_wait,
                                              std::shared_ptr<const PathKeys> obsolete) {
  // The object, then the file, in one blocking call: a hand-over between
  // threads per step costs more than the step itself for a small file.
  // Closures are named before they are awaited: GCC 12 destroys a closure
  // temporary inside a co_await expression twice.
  auto fetch_and_finalize = [t, entry, rename_wait, obsolete]() -> GameResult<Unit> {
    auto fetched = fetch_object(t);
    if (!fetched) return fetched;
    auto parts = parts_folder(t);
    if (!parts) return fail(game_error(ErrorCode::io, parts.error().text));
    static const PathKeys kNone;
    auto finished = finalize_download(*t.folders, entry, **parts, t.object, rename_wait,
                                      obsolete ? *obsolete : kNone);
    if (finished) remove_partial(t);
    return finished;
  };
  auto done = co_await run_blocking(std::move(fetch_and_finalize));
  if (!done) co_return fail(game_error(ErrorCode::io, done.error().text));
  co_return std::move(*done);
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

asio::awaitable<GameResult<Unit>> download_object(std::shared_ptr<FolderSet> folders,
                                                  GameContext& ctx, const FileEntry& entry,
                                                  std::atomic<std::int64_t>& done_bytes,
                                                  std::shared_ptr<const PathKeys> obsolete) {
  auto url = object_url(client_base(), entry);
  if (!url)
    co_return fail(
        game_error(ErrorCode::bad_manifest, entry.p + ": hash invalido no manifesto: " + entry.h));

  Transfer t;
  t.http = ctx.http_client;
  t.url = std::move(*url);
  t.object = remote_file_path(entry);
  t.c = entry.c;
  t.pause = ctx.pause_requested;
  t.done_bytes = &done_bytes;
  t.folders = std::move(folders);

  // The target first, then the object: every job takes its keys in this
  // order, so two jobs never wait on each other in a circle.
  GateHold hold;
  const std::filesystem::path& install_dir = t.folders->root().path();
  if (auto target = safe_join(install_dir, entry.p)) co_await hold.take("dst:" + target->string());
  co_await hold.take("obj:" + (install_dir / kPartsFolder / t.object).string());

  auto& pause = *ctx.pause_requested;
  std::optional<GameError> last;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (pause.load()) co_return fail(aborted_error());
    auto r = co_await one_attempt(t, entry, ctx.timings.rename_wait, obsolete);
    if (r) co_return r;
    GameError e = std::move(r.error());
    if (pause.load() || e.code == ErrorCode::aborted) co_return fail(aborted_error());
    if (retry_cannot_help(e.code)) co_return fail(std::move(e));
    if (e.code == ErrorCode::hash) {
      // The object itself was wrong: the next attempt starts from nothing.
      if (auto n = partial_size(t)) done_bytes -= static_cast<std::int64_t>(*n);
      remove_partial(t);
    }
    last = std::move(e);
    co_await sleep_for(ctx.timings.retry_unit * (attempt * attempt));
  }
  co_return fail(game_error(last->code, entry.p + ": " + last->message));
}

}  // namespace engine
}  // namespace vdm
