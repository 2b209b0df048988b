// A TCP listener on 127.0.0.1 (random port) that accepts nothing itself: the
// kernel completes connections up to its backlog. With a backlog of 0 and
// stall(), every further connection attempt hangs (the kernel drops its
// SYNs), as one to a host that does not answer.
#pragma once

#include <cstdint>

namespace vdm::test {

class TcpListener {
 public:
  explicit TcpListener(int backlog = 16);  // throws when it cannot listen
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Fills the backlog with one connection and returns once the kernel holds it.
  void stall();

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vdm::test
