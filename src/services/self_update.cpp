#include "services/self_update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "async/runtime.hpp"
#include "base/disk.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "formats/minisign.hpp"
#include "formats/release.hpp"
#include "formats/semver.hpp"
#include "net/cdn.hpp"
#include "net/http_client.hpp"

namespace vdm {
inline namespace services {
namespace {

constexpr std::size_t kMaxErrorChars = 300;

// The first `n` Unicode characters of a message.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string s = utf8_lossy(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

struct Offer {
  std::string version;  // leading "v" removed
  ReleasePlatform package;
  std::optional<std::string> pub_date, notes;
};

// The release document exchange: an offer, none ("latest"), or the failure.
Result<std::optional<Offer>, std::string> fetch_offer(HttpClient& http, const std::string& endpoint,
                                                      const UpdaterOptions& opt) {
  HttpRequest req;
  req.url = endpoint;
  req.timeout = opt.document_timeout;
  req.max_body = opt.max_document;
  req.lookup_for = LookupPurpose::self_update;
  req.headers.emplace_back("accept", "application/json");
  auto res = http.get(req);
  if (!res) return fail(res.error().text);
  long status = res->head.status;
  if (status == 204) return std::optional<Offer>();
  if (status < 200 || status > 299)
    return fail(std::string("Could not fetch a valid release JSON from the remote"));
  auto doc = parse_strict(res->body);
  if (!doc) return fail(doc.error());
  auto rel = read_launcher_release(*doc);
  if (!rel) return fail(rel.error());

  auto current = parse_semver(strip_v(opt.current_version));
  if (!current) return fail(current.error());
  if (!(rel->version > *current)) return std::optional<Offer>();

  auto package = select_platform(*rel);
  if (!package) return fail(package.error());
  return std::optional<Offer>(
      Offer{rel->version_text, std::move(package.value()), rel->pub_date, rel->notes});
}

// Plain decimal digits only; anything else gives no total.
std::optional<std::uint64_t> plain_length(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The package's download file: a new folder under the temporary folder,
// private to this user (0700), with the file inside; both go with it.
class PackageFile {
 public:
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Status<std::string> open(const std::string& temp_dir) {
    std::error_code ec;
    std::filesystem::path tmp = temp_dir.empty() ? std::filesystem::temp_directory_path(ec)
                                                 : std::filesystem::path(temp_dir);
    if (ec) return fail(ec.message());
    // Another launcher's clean-up may take a new folder before its lock is
    // held; the lock then finds it gone, and a fresh one is made.
    for (int attempt = 0; attempt < 3 && !lock_; ++attempt) {
      std::string tmpl = (tmp / (std::string(config::kProductName) + "-package-XXXXXX")).string();
      if (!mkdtemp(tmpl.data())) return fail(errno_message(errno));  // mode 0700
      if (auto held = FolderLock::take(tmpl)) {
        lock_.emplace(std::move(*held));
        dir_ = tmpl;
      } else {
        std::filesystem::remove(tmpl, ec);  // gone already, unless the lock failed otherwise
      }
    }
    if (!lock_) return fail(std::string("the download folder was removed while it was made"));
    path_ = dir_ / "package";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(errno_message(errno));
    return ok_status<std::string>();
  }

  // 0 or the errno of a failed write.
  int append(std::string_view piece) { return write_all(fd_, piece.data(), piece.size()); }

  // The whole package, once the download has ended.
  Result<std::string, std::string> take() {
    ::close(fd_);
    fd_ = -1;
    return read_whole_file(path_);
  }

 private:
  std::filesystem::path dir_, path_;
  int fd_ = -1;
  std::optional<FolderLock> lock_;  // released after the folder is removed
};

}  // namespace

std::optional<FolderLock> FolderLock::lock(const std::filesystem::path& dir, bool wait) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FolderLock held(fd);
  int r;
  do r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  // The folder the lock came with must still be the one at that name: a
  // clean-up that held it first has removed it meanwhile.
  struct stat locked {}, named {};
  if (::fstat(fd, &locked) != 0 || ::lstat(dir.c_str(), &named) != 0 ||
      locked.st_dev != named.st_dev || locked.st_ino != named.st_ino)
    return std::nullopt;
  return held;
}

std::optional<FolderLock> FolderLock::take(const std::filesystem::path& dir) {
  return lock(dir, true);
}

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& dir) {
  return lock(dir, false);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// GET of the package with per-chunk progress, streamed to its file under the
// size cap and the overall deadline; the package whole, or the failure.
Result<std::string, std::string> download_package(
    HttpClient& http, const std::string& url, const UpdaterOptions& opt,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) {
  PackageFile file;
  if (auto opened = file.open(opt.temp_dir); !opened) return fail(opened.error());
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("accept", "application/octet-stream");
  req.decode_content = false;  // the signature covers the bytes as published
  req.max_body = opt.max_package;
  req.lookup_for = LookupPurpose::self_update;
  req.timeout = opt.package_timeout;
  req.low_speed = opt.package_low_speed;
  std::string status_error;
  std::string write_error;
  std::optional<std::uint64_t> total;
  auto res = http.get_streamed(
      req,
      [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
          status_error = "Download request failed with status: " + std::to_string(head.status);
          if (!head.reason.empty()) status_error += " " + head.reason;
          return false;
        }
        total = plain_length(head.header("content-length"));
        return true;
      },
      [&](std::string_view piece) {
        if (int err = file.append(piece); err != 0) {
          write_error = "failed to write the package: " + errno_message(err);
          return false;
        }
        on_chunk(piece.size(), total);
        return true;
      });
  if (!status_error.empty()) return fail(status_error);
  if (!write_error.empty()) return fail(write_error);
  if (!res) return fail(res.error().text);
  return file.take();
}

// The network part of a check: the endpoint, the offer, the download and
// its signature; the failure's message otherwise.
Status<std::string> run_check(const std::shared_ptr<SelfUpdate>& su,
                              const std::shared_ptr<EventSink>& sink, const UpdaterOptions& opt) {
  // The endpoint, which must be https.
  std::string endpoint = opt.endpoint ? *opt.endpoint : default_update_endpoint();
  std::string scheme;
  if (auto u = check_absolute_url(endpoint, &scheme); !u) return fail(u.error());
  if (scheme != "https")
    return fail(
        std::string("The configured updater endpoint must use a secure protocol like `https`."));
  HttpClientOptions copt;
  copt.user_agent = updater_user_agent();
  copt.connect_timeout = opt.connect_timeout;
  copt.read_timeout = opt.read_timeout;
  copt.ca_file = opt.ca_file.empty() ? env_text(kUpdateCaVar).value_or("") : opt.ca_file;
  auto client = HttpClient::create(copt);
  if (!client) return fail(client.error());
  HttpClient& http = **client;

  auto offer = fetch_offer(http, endpoint, opt);
  if (!offer) return fail(offer.error());
  if (!offer.value()) {
    set_self_state(*su, *sink, {{"status", SelfStatus::latest}});
    return ok_status<std::string>();
  }
  Offer o = std::move(*offer.value());

  // Download with throttled progress, then verify.
  set_self_state(*su, *sink,
                 {{"status", SelfStatus::downloading}, {"next", o.version}, {"percent", 0}});
  auto last_progress = std::chrono::steady_clock::now();
  std::uint64_t downloaded = 0;
  auto package = download_package(
      http, o.package.url, opt, [&](std::size_t n, std::optional<std::uint64_t> total) {
        downloaded += n;
        auto now = std::chrono::steady_clock::now();
        if (now - last_progress <= opt.progress_interval) return;
        last_progress = now;
        std::uint64_t percent = total ? downloaded * 100 / std::max<std::uint64_t>(*total, 1) : 0;
        set_self_state(*su, *sink, {{"percent", percent}});
      });
  if (!package) return fail(package.error());
  if (auto v = verify_minisign(*package, o.package.signature, opt.public_key, o.version); !v)
    return fail(v.error());

  // "ready" goes out just before the package is kept.
  set_self_state(*su, *sink,
                 {{"status", SelfStatus::ready}, {"next", o.version}, {"percent", 100}});
  {
    std::lock_guard lk(su->pending_mu);
    su->pending_update = PendingUpdate{o.version,  o.package.url, o.package.signature,
                                       o.pub_date, o.notes,       std::move(package.value())};
  }
  return ok_status<std::string>();
}

}  // namespace

std::string default_update_endpoint() {
  if (auto url = env_text(kUpdateUrlVar); url && !url->empty()) return *url;
  return launcher_base() + "/latest.json";
}

std::string updater_user_agent() {
  return std::string(config::kProductName) + "Updater/" + config::kVersion;
}

void set_self_state(SelfUpdate& su, EventSink& sink, const nlohmann::json& patch) {
  nlohmann::json copy;
  {
    std::lock_guard lk(su.self_state_mu);
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) su.self_state[it.key()] = it.value();
    }
    copy = su.self_state;
  }
  sink.emit("self:state", copy);
}

asio::awaitable<void> check_self_update(std::shared_ptr<SelfUpdate> su,
                                        std::shared_ptr<EventSink> sink, UpdaterOptions options) {
  // A kept package waits for self_install.
  {
    std::lock_guard lk(su->pending_mu);
    if (su->pending_update) co_return;
  }
  // One check at a time.
  if (su->self_check_running.exchange(true)) co_return;
  set_self_state(*su, *sink, {{"status", SelfStatus::checking}});
  // The exchange blocks on the network: it runs on the blocking pool. (Named, not a
  // temporary: GCC 12 destroys a temporary inside a co_await expression twice.)
  auto exchange = [su, sink, options] { return run_check(su, sink, options); };
  auto done = co_await run_blocking(std::move(exchange));
  std::string error;
  if (!done)
    error = done.error().text;
  else if (!done.value())
    error = done.value().error();
  if (!done || !done.value())
    set_self_state(*su, *sink,
                   {{"status", SelfStatus::error}, {"error", first_chars(error, kMaxErrorChars)}});
  su->self_check_running.store(false);
}

asio::awaitable<void> self_check_task(std::shared_ptr<SelfUpdate> su,
                                      std::shared_ptr<EventSink> sink, UpdaterOptions options) {
  co_await check_self_update(std::move(su), std::move(sink), std::move(options));
}

}  // namespace services
}  // namespace vdm
