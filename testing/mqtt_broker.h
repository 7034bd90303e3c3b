// Test fixtures: a real MQTT broker, Debian's mosquitto, on a loopback port
// the test picked, with persistence in its folder, started and stopped by
// its pid; and a relay between a client and that broker that can keep
// alarm events from it, cut the connection, or refuse one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/device_server.h"

namespace ryv::testing {

class Broker {
 public:
  Broker(const std::filesystem::path& dir, int port) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\n"
                                          << "allow_anonymous true\n"
                                          << "persistence true\n"
                                          << "persistence_location " << dir.string() << "/\n"
                                          << "user root\n";
    start();
  }
  ~Broker() { stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  void start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
  }
  void stop() {
    if (!process_) return;
    process_->send(SIGTERM);
    process_->wait(std::chrono::seconds(10));
    process_.reset();
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP relay on a free loopback port to a broker's: what the broker
// acknowledges is what the relay lets through. It reads the client's MQTT
// packets and passes only as many PUBLISH packets on ".../alarm" topics as
// it is allowed; the rest the broker never sees, so never acknowledges, as
// if their acknowledgements were lost. It can cut the connection (the
// client sees the broker go) and, while down, refuses every connection.
// One client at a time; its own thread.
class BrokerRelay {
 public:
  // `alarms_passed`: how many alarm events go to the broker; nullopt: all.
  explicit BrokerRelay(int broker_port, std::optional<int> alarms_passed = std::nullopt)
      : broker_port_(broker_port), alarms_allowed_(alarms_passed) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BrokerRelay() {
    stopping_ = true;
    thread_.join();
    close_pair();
    ::close(listener_);
  }
  BrokerRelay(const BrokerRelay&) = delete;
  BrokerRelay& operator=(const BrokerRelay&) = delete;

  int port() const { return port_; }
  // From now on every alarm event goes to the broker.
  void pass_all() {
    std::lock_guard lock(mutex_);
    alarms_allowed_.reset();
  }
  // Down: the connection is cut, and new ones are closed as they come.
  void set_down(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
    if (down) cut_ = true;
  }
  // Cuts the connection; the next one is relayed.
  void cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
  }
  int alarms_held() const { return alarms_held_; }
  int alarms_relayed() const { return alarms_relayed_; }

 private:
  static void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;  // the peer went: seen by the next read
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void close_pair() {
    if (client_ >= 0) ::close(client_);
    if (broker_ >= 0) ::close(broker_);
    client_ = broker_ = -1;
    from_client_.clear();
  }
  void accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (down_ || client_ >= 0) {
      ::close(fd);
      return;
    }
    broker_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(broker_port_);
    if (::connect(broker_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      ::close(broker_);
      broker_ = -1;
      return;
    }
    client_ = fd;
  }
  // Sends on the client's whole packets, keeping back the alarm events
  // beyond those allowed; a packet not yet whole waits for its rest.
  void relay_client_packets() {
    for (;;) {
      // Fixed header: the type, then the remaining length in 1 to 4 bytes.
      std::size_t length = 0, at = 1;
      for (int shift = 0;; shift += 7, ++at) {
        if (at >= from_client_.size()) return;
        const auto byte = static_cast<unsigned char>(from_client_[at]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0 || shift == 21) break;
      }
      const std::size_t whole = at + 1 + length;
      if (from_client_.size() < whole) return;
      const bool publish = (static_cast<unsigned char>(from_client_[0]) >> 4) == 3;
      bool alarm = false, keep_back = false;
      if (publish && length >= 2) {
        const std::size_t topic_size = static_cast<unsigned char>(from_client_[at + 1]) * 256U +
                                       static_cast<unsigned char>(from_client_[at + 2]);
        const std::string topic = from_client_.substr(at + 3, topic_size);
        constexpr std::string_view kAlarm = "/alarm";
        if (topic.size() >= kAlarm.size() &&
            topic.compare(topic.size() - kAlarm.size(), kAlarm.size(), kAlarm) == 0) {
          alarm = true;
          std::lock_guard lock(mutex_);
          if (alarms_allowed_ && *alarms_allowed_ == 0)
            keep_back = true;
          else if (alarms_allowed_)
            --*alarms_allowed_;
        }
      }
      if (keep_back) {
        ++alarms_held_;
      } else {
        if (alarm) ++alarms_relayed_;
        send_all(broker_, from_client_.data(), whole);
      }
      from_client_.erase(0, whole);
    }
  }
  void run() {
    char buffer[65536];
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        if (cut_) {
          close_pair();
          cut_ = false;
        }
      }
      pollfd fds[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {broker_, POLLIN, 0}};
      if (::poll(fds, 3, 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) accept_one();
      if (client_ >= 0 && fds[1].revents != 0) {
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close_pair();
          continue;
        }
        from_client_.append(buffer, static_cast<std::size_t>(n));
        relay_client_packets();
      }
      if (broker_ >= 0 && fds[2].revents != 0) {
        const ssize_t n = ::recv(broker_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close_pair();
          continue;
        }
        send_all(client_, buffer, static_cast<std::size_t>(n));
      }
    }
  }

  const int broker_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  // Touched by the relay's thread only.
  int client_ = -1, broker_ = -1;
  std::string from_client_;
  std::mutex mutex_;  // guards the settings below
  std::optional<int> alarms_allowed_;
  bool down_ = false;
  bool cut_ = false;
  std::atomic<int> alarms_held_ = 0;
  std::atomic<int> alarms_relayed_ = 0;
};

}  // namespace ryv::testing
