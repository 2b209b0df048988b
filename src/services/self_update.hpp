// The launcher's self-update: the state record the page mirrors, the package
// kept for installation, and the operations that check for, download, verify
// and install launcher releases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace services {

// A downloaded, verified launcher package waiting for self_install: the offer
// as the release document described it, and the package bytes, whole.
struct PendingUpdate {
  std::string version;    // semantic-version form, leading "v" removed
  std::string url;        // package address
  std::string signature;  // the release document's signature text (Base64)
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string package;
};

// Where the launcher's own update stands, as SelfState's "status" tells the page.
enum class SelfStatus { idle, checking, latest, downloading, ready, error };

constexpr std::string_view wire_name(SelfStatus s) {
  switch (s) {
    case SelfStatus::idle: return "idle";
    case SelfStatus::checking: return "checking";
    case SelfStatus::latest: return "latest";
    case SelfStatus::downloading: return "downloading";
    case SelfStatus::ready: return "ready";
    case SelfStatus::error: return "error";
  }
  return "idle";
}

inline void to_json(nlohmann::json& j, SelfStatus s) { j = wire_name(s); }

struct SelfUpdate {
  std::mutex self_state_mu;
  nlohmann::json self_state =
      nlohmann::json{{"status", SelfStatus::idle}, {"version", config::kVersion}};
  std::mutex pending_mu;
  std::optional<PendingUpdate> pending_update;
  std::atomic<bool> self_check_running{false};
};

// Merges a JSON object patch into SelfState (other patches change nothing)
// and emits the whole record as "self:state" after the lock is released.
void set_self_state(SelfUpdate& su, EventSink& sink, const nlohmann::json& patch);

// The user agent of the updater's own HTTP client.
std::string updater_user_agent();

// A run pointed at its own update channel (the demo's): the release
// document's address, which must still be https, and a PEM file of the trust
// anchors the updater's client uses instead of the system's.
inline constexpr const char* kUpdateUrlVar = "VDM_UPDATE_URL";
inline constexpr const char* kUpdateCaVar = "VDM_UPDATE_CA";

// The release document's address: VDM_UPDATE_URL when set and not empty,
// else launcher_base() + "/latest.json".
std::string default_update_endpoint();

// Everything a check reads besides the shared record. The defaults are the
// launcher's; tests shorten the limits and point at loopback servers.
struct UpdaterOptions {
  // Release document address; none: default_update_endpoint(), read at each
  // check.
  std::optional<std::string> endpoint;
  std::string public_key = config::kUpdatePublicKey;  // Base64 of a minisign public-key file
  std::string current_version = config::kVersion;
  std::chrono::milliseconds document_timeout{8000};  // whole release-document exchange
  std::chrono::milliseconds read_timeout{40000};     // each wait for package data
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds progress_interval{300};  // at most one percent record per interval
  std::string ca_file;  // trust anchors (tests); empty: VDM_UPDATE_CA, else the system store
  // Bounds a hostile or broken server cannot get past: the release document's
  // size, the package's size, the whole package exchange and its least average
  // speed (a body trickled just fast enough to beat the read timeout).
  std::uint64_t max_document = 1024 * 1024;
  std::uint64_t max_package = 256ull * 1024 * 1024;
  std::chrono::milliseconds package_timeout{30 * 60 * 1000};
  LowSpeedLimit package_low_speed{1024, std::chrono::seconds(60)};
  std::string temp_dir;  // where the package is downloaded; empty: the system's
};

// One launcher update check: every outcome goes into SelfState; a verified
// package ends up in pending_update. Returns at once while a package waits
// or another check runs. The shared pointers keep the record and the sink
// alive for the blocking transfers.
asio::awaitable<void> check_self_update(std::shared_ptr<SelfUpdate> su,
                                        std::shared_ptr<EventSink> sink,
                                        UpdaterOptions options = {});

// The task the self_check command spawns: one check_self_update.
asio::awaitable<void> self_check_task(std::shared_ptr<SelfUpdate> su,
                                      std::shared_ptr<EventSink> sink, UpdaterOptions options = {});

// ---- installation ----

// What starting the installer means: the program, its argument vector (as
// the program receives it) and the same arguments as one parameter string
// joined by blanks (the MSI package path in double quotes there).
struct InstallerLaunch {
  enum class Kind { nsis, msi };
  Kind kind = Kind::nsis;
  std::string program;
  std::vector<std::string> args;
  std::string parameters;
  std::string installer_path;  // the written installer (or MSI package) file
};

// Starts the installer; the failure's message otherwise.
using InstallerStarter = std::function<Status<std::string>(const InstallerLaunch&)>;

// Executes the written program with its arguments (spawn_clean: PATH search
// for a bare name, only descriptors 0 to 2 passed on). A start failure maps to the installer messages: no
// handler for the file → "no application is associated with the installer",
// out of memory → "the system is out of memory or resources", otherwise the
// system's error text.
Status<std::string> start_installer_process(const InstallerLaunch& launch);

struct InstallOptions {
  std::string public_key = config::kUpdatePublicKey;
  std::string temp_dir;  // empty: the system's temporary folder
};

// self_install's operation on the taken package: verifies it again, extracts
// the installer, writes it into a new folder under the temporary folder and
// starts it. Ok means the installer started and the caller ends the launcher
// with exit code 0; otherwise the failure's message, whole, and the folder
// written for an installer that did not start is gone.
Status<std::string> install_update(const PendingUpdate& update, const InstallerStarter& start,
                                   const InstallOptions& options = {});

// A lock on a download folder under the temporary folder, held by the
// process that writes into it for as long as it does: another launcher's
// start-up clean-up (its own runtime folder, the same TMPDIR) leaves the
// folder alone while it is held. An flock on the folder itself, so it goes
// with the process however that ends, and a crashed download's folder is
// free to remove.
class FolderLock {
 public:
  // Waits for the lock: a clean-up holds it only while it removes the folder,
  // and then `dir` is gone when the lock comes (none: the folder is not there,
  // or no longer the one that was locked).
  static std::optional<FolderLock> take(const std::filesystem::path& dir);
  // None at once when another process holds the lock (a live download), or
  // the folder cannot be opened as a real folder.
  static std::optional<FolderLock> try_take(const std::filesystem::path& dir);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  static std::optional<FolderLock> lock(const std::filesystem::path& dir, bool wait);
  int fd_ = -1;
};

// Removes what earlier runs left in the temporary folder (`temp_dir`, the
// system's when empty): the folders of installers started before, and
// package downloads a crash cut off. Only real folders of this user's with
// those names are touched, and never a package folder whose download is
// live (its FolderLock is held).
void remove_installer_leftovers(const std::string& temp_dir = {});

}  // namespace services
}  // namespace vdm
