/*
 * Gives a test a loopback TCP port that accepts nothing itself. The constructor binds to port 0,
 * listens with the given backlog and reads back the port the kernel chose. stall() connects one
 * client socket of its own and waits until the listener shows it queued. Both sockets are made
 * with SOCK_CLOEXEC, so programs started from the test do not inherit them, and the destructor
 * closes both.
 */
#include "support/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vdm::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Appends strerror(errno), so it must run straight after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("tcp listener: ") + what + ": " + std::strerror(errno));
}

}  // namespace

TcpListener::TcpListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // The || chain stops at the first failure, so a failed bind skips listen and getsockname.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fail("listen");
  }
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  // filler_ stays -1 unless stall() was called.
  if (filler_ >= 0) ::close(filler_);
  ::close(fd_);
}

void TcpListener::stall() {
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port_);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("connect");
  // Readable once the connection waits in the accept queue.
  pollfd p{fd_, POLLIN, 0};
  // Waits at most 10000 ms; anything other than exactly one ready descriptor, including a timeout
  // or an error, throws.
  if (::poll(&p, 1, 10000) != 1) fail("waiting for the backlog to fill");
}

}  // namespace vdm::test
