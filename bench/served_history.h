// The host's HTTP side over a history database, as the host serves it: its
// HTTP server, API and history reader on an event loop of their own, in a
// thread of this process, asked over a loopback socket. For the benchmarks
// of history requests.
//
// Threads: the loop's thread owns everything it serves; the benchmark's
// thread asks through the socket and reads the ticker's atomic only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ryvhost/history/history_reader.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/net/http/http_api.h"
#include "ryvhost/net/http/http_server.h"
#include "ryvhost/net/live_units.h"

namespace ryv::bench {

// A deadline every 5 ms, as a unit's next poll is; the longest gap between
// two of them since the last reset.
class Ticker : public ryvhost::Pollable {
 public:
  using Clock = std::chrono::steady_clock;
  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override { return next_; }
  void on_deadline(Clock::time_point now) override {
    if (last_ != Clock::time_point{}) {
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
      if (gap > longest_gap_us) longest_gap_us = gap;
    }
    last_ = now;
    next_ = now + std::chrono::milliseconds(5);
  }
  std::atomic<long> longest_gap_us{0};

 private:
  Clock::time_point last_{};
  Clock::time_point next_ = Clock::now();
};

// A unit the database holds rounds of, as the live side knows it.
struct ServedUnit {
  std::string name;
  std::uint32_t data_id = 0;
  std::chrono::milliseconds poll_interval{1000};
};

class ServedHistory {
 public:
  // Serves `database` (which must exist) as a host whose clock reads `now`
  // (Unix seconds). Throws what the server throws as it starts.
  ServedHistory(std::filesystem::path database, std::vector<ServedUnit> units, std::int64_t now)
      : database_(std::move(database)), units_(std::move(units)), now_(now) {
    std::promise<int> port;
    auto listening = port.get_future();
    thread_ = std::thread([this, &port] { serve(port); });
    try {
      port_ = listening.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~ServedHistory() {
    stop_ = true;
    thread_.join();
  }
  ServedHistory(const ServedHistory&) = delete;
  ServedHistory& operator=(const ServedHistory&) = delete;

  int port() const { return port_; }
  Ticker* ticker() { return ticker_; }

 private:
  void serve(std::promise<int>& port) {
    try {
      ryvhost::EventLoop loop;
      std::ostringstream log_text;
      ryvhost::HostLog log(log_text);
      ryvhost::HistoryWriter writer(nullptr, log);
      std::vector<ryvhost::UnitState> states(units_.size());
      ryvhost::LiveUnits live;
      for (std::size_t i = 0; i < units_.size(); ++i) {
        states[i].name = units_[i].name;
        states[i].data_id = units_[i].data_id;
        states[i].device_type = "nxr";
        live.attach(states[i], units_[i].poll_interval);
      }
      ryvhost::HistoryReader reader(database_, std::chrono::milliseconds(2000), log, loop);
      const std::int64_t now = now_;
      ryvhost::HttpApi api(live, writer, &reader, [now] { return now; });
      ryvhost::HttpServer server({.listen = {"127.0.0.1:0"}}, api, loop, log);
      Ticker ticker;
      loop.add(ticker);
      ticker_ = &ticker;
      const std::string& address = server.addresses().at(0);
      port.set_value(std::stoi(address.substr(address.rfind(':') + 1)));
      loop.run([this] { return stop_.load(); });
      loop.remove(ticker);
    } catch (...) {
      port.set_exception(std::current_exception());
    }
  }

  const std::filesystem::path database_;
  const std::vector<ServedUnit> units_;
  const std::int64_t now_;
  std::atomic<bool> stop_{false};
  Ticker* ticker_ = nullptr;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ryv::bench
