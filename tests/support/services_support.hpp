// Test helpers of the services suite: an https front for the loopback CDN,
// signatures made with the real minisign tool, and the committed test keys.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.hpp"

namespace vdm::test {

// tests/services/data: test keys (minisign, no password) and a test CA with a
// server certificate for 127.0.0.1.
std::filesystem::path services_data();

// Base64 of a minisign public-key file, as the launcher's configuration holds it.
std::string public_key_b64(const std::string& name = "test");

// Signs `data` with /usr/bin/minisign and the key `name` of the data folder;
// gives the Base64 of the whole signature file, as a release document holds it.
std::string minisign_sign(const std::string& data, const std::string& trusted_comment,
                          bool legacy = false, const std::string& name = "test");

// Accepts TLS connections on 127.0.0.1 (random port) with the test server
// certificate and relays the plain bytes to 127.0.0.1:`backend_port`, so the
// loopback CDN's faults, handlers and log work over https too.
class TlsFront {
 public:
  explicit TlsFront(int backend_port);  // the tests' own certificate
  // Serves this PEM certificate chain and key (the demo's, made at run time).
  TlsFront(int backend_port, const std::string& cert_file, const std::string& key_file);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string base() const;  // "https://127.0.0.1:PORT"
  static std::string ca_file();

 private:
  void accept_loop();
  void relay(int client_fd);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  int backend_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::vector<int> open_fds_;
};

}  // namespace vdm::test
