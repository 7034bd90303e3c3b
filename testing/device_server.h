// Test fixtures for lines over TCP: a free loopback port, waiting until
// something accepts on one, a port whose connects never complete, and a
// real serial device server (Debian's ser2net) bridging a pseudo-terminal
// to such a port, started and stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace ryv::testing {

// 127.0.0.1:`port`; port 0 for one the kernel picks.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A free TCP port on the loopback address, picked now by the kernel.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// True once something accepts connections on the loopback `port`.
inline bool accepts(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20000);
  }
  return false;
}

// A loopback port that takes no connection: a listening socket with the
// shortest accept queue, filled by connections of its own that are never
// accepted, so that the kernel drops every further SYN and a connect to
// the port stays under way until the connecting side gives up, as one to
// a device server that is switched off does. Closed at its end.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Connect until one is left pending: the kernel's queue of a backlog
    // of 0 holds one connection or a few, by version.
    for (int tries = 0; tries < 8; ++tries) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      address = loopback_address(port_);
      const bool made = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      pollfd done{.fd = fd, .events = POLLOUT, .revents = 0};
      if (!made && ::poll(&done, 1, 200) == 0) {
        ::close(fd);  // a SYN dropped: the queue is full
        return;
      }
      fillers_.push_back(fd);
    }
  }
  ~FullBacklogListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A real serial device server, Debian's ser2net, bridging the simulator's
// pseudo-terminal to a TCP port of the loopback address, started and
// stopped by its pid. `accepter` is how it speaks there: "tcp" (raw TCP,
// the line's bytes as they are) or "telnet(rfc2217),tcp".
class DeviceServer {
 public:
  DeviceServer(const std::filesystem::path& dir, const std::string& accepter,
               const std::string& tty, int port)
      : config_(dir / "ser2net.yaml"), port_(port) {
    std::ofstream(config_) << "connection: &ups\n"
                           << "  accepter: " << accepter << ",127.0.0.1," << port << "\n"
                           << "  connector: serialdev," << tty << ",9600n81,local\n"
                           << "  options:\n"
                           << "    kickolduser: true\n";
    start();
  }
  ~DeviceServer() { stop(); }
  void start() {
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-u", "-c", config_.string(), "-P",
                                 (config_.parent_path() / "ser2net.pid").string()});
  }
  void stop() {
    if (server_ == nullptr) return;
    server_->send(SIGTERM);
    server_->wait(std::chrono::seconds(5));
    server_.reset();
  }
  std::string errors() const { return server_ ? server_->err() : std::string(); }

 private:
  std::filesystem::path config_;
  int port_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace ryv::testing
