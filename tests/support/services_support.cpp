/*
 * Locates the committed test data, signs payloads by running the minisign program in a temporary
 * folder, and runs TlsFront, a loopback TLS front. TlsFront's constructor loads the certificate
 * and key, binds a kernel-chosen loopback port and starts an acceptor thread; each accepted
 * connection gets its own relay thread, which completes the handshake, connects in plain to the
 * backend port and copies bytes both ways. The destructor stops the acceptor through a pipe, shuts
 * down every socket still listed in open_fds_ so the relays leave their loops, joins them, then
 * closes the listening socket and the pipe.
 */
#include "support/services_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/spawn.hpp"
#include "support/test_env.hpp"
#include "vdm/config.hpp"

namespace vdm::test {

std::filesystem::path services_data() {
  return std::filesystem::path(config::kSourceDir) / "tests/services/data";
}

std::string public_key_b64(const std::string& name) {
  return base64_encode(read_file(services_data() / (name + ".pub")));
}

std::string minisign_sign(const std::string& data, const std::string& trusted_comment, bool legacy,
                          const std::string& name) {
  TempDir dir;
  write_file(dir / "package", data);
  std::vector<std::string> argv = {"/usr/bin/minisign",
                                   "-S",
                                   "-s",
                                   (services_data() / (name + ".key")).string(),
                                   "-m",
                                   (dir / "package").string(),
                                   "-x",
                                   (dir / "package.minisig").string(),
                                   "-t",
                                   trusted_comment};
  // With -l minisign makes a legacy-format signature.
  if (legacy) argv.push_back("-l");
  Child child(argv, {.cwd = dir.path()});
  // Failures throw, so a test using the result cannot go on with a missing signature.
  if (!child.started()) throw std::runtime_error(child.error());
  if (child.wait() != 0) throw std::runtime_error("minisign failed");
  return base64_encode(read_file(dir / "package.minisig"));
}

// ---- TlsFront ----

struct TlsFront::Ctx {
  SSL_CTX* ssl = nullptr;
  ~Ctx() { SSL_CTX_free(ssl); }
};

std::string TlsFront::ca_file() { return (services_data() / "ca.pem").string(); }

TlsFront::TlsFront(int backend_port)
    : TlsFront(backend_port, (services_data() / "server.pem").string(),
               (services_data() / "server.key").string()) {}

TlsFront::TlsFront(int backend_port, const std::string& cert, const std::string& key)
    : ctx_(std::make_unique<Ctx>()), backend_port_(backend_port) {
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ssl || SSL_CTX_use_certificate_chain_file(ctx_->ssl, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_->ssl, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS set-up failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is zero from the value-initialization, so bind lets the kernel pick a free port, and
  // getsockname reads the chosen one back into a.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(wake_) != 0)
    throw std::runtime_error("listen failed");
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after every field it reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  (void)!write(wake_[1], "x", 1);
  // The acceptor is joined first so no relay thread is added to relays_ while they are being
  // joined.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Sockets are only shut down here: each relay closes its own descriptors, and shutdown makes
    // its pending reads return so it exits.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string TlsFront::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsFront::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // After any wake-up the stop flag and the pipe are checked before accepting.
    if (stopping_ || (p[1].revents & POLLIN)) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    open_fds_.push_back(fd);
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::relay(int client_fd) {
  SSL* ssl = SSL_new(ctx_->ssl);
  SSL_set_fd(ssl, client_fd);
  int backend = -1;
  if (SSL_accept(ssl) == 1) {
    backend = socket(AF_INET, SOCK_STREAM, 0);
    {
      std::lock_guard lk(mu_);
      open_fds_.push_back(backend);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_port_));
    if (connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (;;) {
        // OpenSSL may already hold decrypted bytes read from the socket, which poll cannot see, so
        // those are read before polling again.
        if (SSL_pending(ssl) == 0) {
          pollfd p[2] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}};
          // The 200 ms timeout lets the loop see stopping_ even when neither side sends anything.
          if (poll(p, 2, 200) < 0 || stopping_) break;
          if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(backend, buf, sizeof buf);
            // End of stream or an error from the backend, or a failed TLS write, ends the relay.
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            continue;
          }
          if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || write(backend, buf, static_cast<size_t>(n)) != n) break;
      }
    }
  }
  SSL_free(ssl);
  std::lock_guard lk(mu_);
  // backend stays -1 when the handshake failed, and is skipped then; each descriptor is removed
  // from the list before it is closed.
  for (int fd : {client_fd, backend}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  }
}

}  // namespace vdm::test
