// Test fixture: a real MQTT broker, Debian's mosquitto, on a loopback port
// the test picked, with persistence in its folder, started and stopped by
// its pid.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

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

}  // namespace ryv::testing
