// Nothing outside holds the host's loop: the real ryvhost runs two healthy
// units on its built-in simulator beside one misbehaving part, and the
// healthy units' rounds, a NUT client's replies and the loop's turns are
// measured against a quiet run of the same host without it, in the same
// test. One healthy unit has tidy data (every table entry distinct, steady
// readings), the other a unit's usual data (table entries that repeat,
// readings that wobble), whose repeated answers make the transport wait
// out its quiet time. The figures are printed; the bounds are ones only a
// held loop breaks:
//   - each healthy unit keeps 95 % of its round rate (a round every 50 ms
//     that takes a few: some 300 rounds in the window for the tidy one);
//   - a NUT GET VAR is answered within 50 ms at the 99th percentile;
//   - no loop turn takes longer than the 50 ms the loop allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/history/history_store.h"
#include "ryvhost/net/mqtt/history_test_fixture.h"
#include "ryvhost/net/mqtt/mqtt_publisher.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/mqtt_broker.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 15s;
constexpr double kKeptRate = 0.95;
constexpr double kNutP99Ms = 50;
constexpr int kPollMs = 50;

const std::vector<ryv::testing::SimStep> kSteady = {{220.1, {}, 3600}};

// A connection to a loopback port of the test's choosing; -1 if refused.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The sample of `series` (name and labels as the scrape writes them) in a
// Prometheus scrape; 0 when missing.
double sample(const std::string& scrape, const std::string& series) {
  const std::string at = "\n" + series + " ";
  const auto found = scrape.find(at);
  if (found == std::string::npos) return 0;
  return std::stod(scrape.substr(found + at.size()));
}

struct Scrape {
  double rounds = 0, round_seconds = 0, round_count = 0;
  double field_rounds = 0;   // of the unit with the usual data
  double field_repeats = 0;  // its transport's repeated commands
  double turns = 0, turns_within_bound = 0;
  double refused_publishes = 0;
  Clock::time_point at;
};

Scrape scrape(int http_port) {
  // Just after a culprit is taken away (descriptors given back), the
  // host's listener may still be waiting out its pause: asked again.
  auto reply = ryv::testing::http_get(http_port, "/metrics");
  for (int tries = 0; reply.status != 200 && tries < 50; ++tries) {
    std::this_thread::sleep_for(100ms);
    reply = ryv::testing::http_get(http_port, "/metrics");
  }
  Scrape s;
  s.at = Clock::now();
  const std::string& m = "\n" + reply.body;
  s.rounds = sample(m, "ryvhost_rounds_total{unit=\"healthy\",result=\"completed\"}");
  s.round_seconds = sample(m, "ryvhost_round_duration_seconds_sum{unit=\"healthy\"}");
  s.round_count = sample(m, "ryvhost_round_duration_seconds_count{unit=\"healthy\"}");
  s.field_rounds = sample(m, "ryvhost_rounds_total{unit=\"field\",result=\"completed\"}");
  s.field_repeats = sample(m, "ryvhost_exchanges_total{unit=\"field\",result=\"repeated\"}");
  s.turns = sample(m, "ryvhost_loop_turn_seconds_count");
  s.turns_within_bound = sample(m, "ryvhost_loop_turn_seconds_bucket{le=\"0.05\"}");
  s.refused_publishes = sample(m, "ryvhost_mqtt_refused_publishes_total");
  return s;
}

struct Figures {
  double rounds_per_second = 0;
  double field_rounds_per_second = 0;
  double mean_round_ms = 0;
  double nut_p99_ms = 0, nut_max_ms = 0;
  std::size_t nut_asks = 0, nut_unanswered = 0;
  double long_turns = 0;
  double refused_publishes = 0;  // in the window
};

// A NUT client that asks for one variable of the healthy unit every 20 ms
// and keeps how long each reply took.
class NutProbe {
 public:
  explicit NutProbe(int port) : fd_(connect_loopback(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~NutProbe() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Reply times in milliseconds; a request not answered within 5 s counts
  // as 5000.
  std::vector<double> stop_and_take() {
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return std::move(times_);
  }
  std::size_t unanswered() const { return unanswered_; }

 private:
  void run() {
    static const std::string ask = "GET VAR healthy input.voltage\n";
    std::string in;
    while (!stop_ && fd_ >= 0) {
      const auto sent = Clock::now();
      if (::send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()))
        break;
      bool answered = false;
      while (!answered && Clock::now() - sent < 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = in.find('\n'); nl != std::string::npos) {
          in.erase(0, nl + 1);
          answered = true;
        }
      }
      if (!answered) ++unanswered_;
      times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(20ms);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<double> times_;
  std::size_t unanswered_ = 0;
  std::thread thread_;
};

// One run of the host: the healthy unit, NUT and HTTP on ports the system
// picks, and whatever `culprit` adds to the site.
class HostRun {
 public:
  HostRun(const fs::path& dir, const std::vector<Json::Value>& more_units, Json::Value extra,
          const std::function<void()>& in_child = {}) {
    std::vector<Json::Value> units = {
        ryv::testing::simulated_nxr_unit("healthy", 1, NXR_MODULE_PATH, kSteady),
        ryv::testing::simulated_nxr_unit("field", 5, NXR_MODULE_PATH, kSteady)};
    units[1]["simulator"]["scenario"] = "usual";
    // Twenty rounds a second: a loop held for a fraction of a second
    // shows in the count.
    for (Json::Value& u : units) u["poll_interval_ms"] = kPollMs;
    for (const Json::Value& u : more_units) units.push_back(u);
    extra["nut"]["listen"].append("127.0.0.1:0");
    extra["http"]["listen"].append("127.0.0.1:0");
    const fs::path file = ryv::testing::write_site(dir, units, extra);
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--config", file.string()}, dir, in_child);
    EXPECT_TRUE(host_->wait_for_error("dashboard on http://127.0.0.1:", 30s)) << host_->err();
    nut_port_ = ryv::testing::port_in(host_->err(), "NUT server listening on 127.0.0.1:");
    http_port_ = ryv::testing::port_in(host_->err(), "dashboard on http://127.0.0.1:");
  }
  ~HostRun() {
    host_->send(SIGTERM);
    host_->wait(20s);
  }
  bool ready() const { return nut_port_ != 0 && http_port_ != 0; }
  int nut_port() const { return nut_port_; }
  int http_port() const { return http_port_; }
  const ChildProcess& host() const { return *host_; }

  pid_t pid() const { return host_->pid(); }

  // `begin` runs once the window has begun, `end` just before it ends.
  //
  // The unit with the usual data answers its repeated table entries on an
  // unpaced line, faster than the line's speed: now and then the
  // transport takes such an answer for a copy of the one before and
  // repeats the command, a documented cost of about a second that no
  // culprit causes and that would cost the window a twentieth of its
  // rounds. A window in which that unit's transport repeated a command is
  // measured again, at most kWindows times in all; a culprit that holds
  // the loop holds it in every window.
  Figures measure(const std::function<void()>& begin = {}, const std::function<void()>& end = {}) {
    for (int window = 1;; ++window) {
      double repeats = 0;
      Figures f = measure_once(begin, end, repeats);
      if (repeats == 0 || window == kWindows) return f;
      std::printf("  (the usual data's transport repeated %g commands: measured again)\n", repeats);
    }
  }

 private:
  static constexpr int kWindows = 3;

  Figures measure_once(const std::function<void()>& begin, const std::function<void()>& end,
                       double& field_repeats) {
    // Past the start: a few rounds done.
    for (auto until = Clock::now() + 20s; Clock::now() < until && scrape(http_port_).rounds < 3;)
      host_->wait_for_error("\x01never", 100ms);
    NutProbe probe(nut_port_);
    const Scrape before = scrape(http_port_);
    if (begin) begin();
    // Reading what the host writes on the way, so that its pipes never fill.
    for (const auto until = before.at + kWindow; Clock::now() < until;)
      host_->wait_for_error("\x01never", 200ms);
    if (end) end();
    const Scrape after = scrape(http_port_);
    Figures f;
    std::vector<double> times = probe.stop_and_take();
    f.nut_unanswered = probe.unanswered();
    f.nut_asks = times.size();
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
      f.nut_p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
      f.nut_max_ms = times.back();
    }
    const double seconds = std::chrono::duration<double>(after.at - before.at).count();
    f.rounds_per_second = (after.rounds - before.rounds) / seconds;
    f.field_rounds_per_second = (after.field_rounds - before.field_rounds) / seconds;
    const double rounds = after.round_count - before.round_count;
    f.mean_round_ms = rounds > 0 ? 1000 * (after.round_seconds - before.round_seconds) / rounds : 0;
    f.refused_publishes = after.refused_publishes - before.refused_publishes;
    f.long_turns =
        (after.turns - after.turns_within_bound) - (before.turns - before.turns_within_bound);
    field_repeats = after.field_repeats - before.field_repeats;
    return f;
  }

  std::unique_ptr<ChildProcess> host_;
  int nut_port_ = 0, http_port_ = 0;
};

void print(const char* what, const Figures& f) {
  std::printf(
      "%-28s %5.2f rounds/s, mean round %6.1f ms (usual data: %5.2f rounds/s); NUT %zu asks, "
      "p99 %6.1f ms, max %7.1f ms, %zu unanswered; %g loop turns over 50 ms\n",
      what, f.rounds_per_second, f.mean_round_ms, f.field_rounds_per_second, f.nut_asks,
      f.nut_p99_ms, f.nut_max_ms, f.nut_unanswered, f.long_turns);
}

// The healthy units beside the culprit against the quiet run.
void expect_unheld(const Figures& quiet, const Figures& culprit, const ChildProcess& host) {
  ASSERT_GT(quiet.rounds_per_second, 0);
  ASSERT_GT(quiet.field_rounds_per_second, 0);
  EXPECT_GE(culprit.rounds_per_second / quiet.rounds_per_second, kKeptRate) << host.err();
  EXPECT_GE(culprit.field_rounds_per_second / quiet.field_rounds_per_second, kKeptRate)
      << host.err();
  EXPECT_GT(culprit.nut_asks, 100U);
  EXPECT_EQ(culprit.nut_unanswered, 0U);
  EXPECT_LE(culprit.nut_p99_ms, kNutP99Ms);
  EXPECT_EQ(culprit.long_turns, 0) << host.err();
}

class Culprits : public ::testing::Test {
 protected:
  // The quiet run, once for every case.
  static const Figures& quiet() {
    static const Figures figures = [] {
      ryv::testing::ScratchDir scratch("ryv-quiet");
      HostRun run(scratch.path(), {}, Json::objectValue);
      EXPECT_TRUE(run.ready()) << run.host().err();
      const Figures f = run.measure();
      print("quiet", f);
      return f;
    }();
    return figures;
  }
  ryv::testing::ScratchDir dir{"ryv-culprit"};
};

// A device server that speaks Telnet without end: on each connection in
// turn it toggles an option, floods NOPs, or opens a subnegotiation it
// never ends, as fast as the socket takes it, until the host hangs up.
class HostileTelnetServer {
 public:
  HostileTelnetServer() : port_(ryv::testing::free_loopback_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0)
      ADD_FAILURE() << "no listener on " << port_;
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileTelnetServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::uint64_t connections() const { return connections_; }
  std::uint64_t bytes_sent() const { return sent_; }
  // What the host sent back: its openings and answers.
  std::uint64_t bytes_answered() const { return answered_; }

 private:
  void serve() {
    const std::string floods[] = {
        std::string("\xFF\xFB\x18\xFF\xFC\x18", 6),  // WILL and WONT of one option
        std::string("\xFF\xF1"),                     // NOP
        std::string("x"),                            // inside an endless subnegotiation
    };
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      const std::string& unit = floods[connections_++ % 3];
      std::string chunk = unit == "x" ? std::string("\xFF\xFA\x2C", 3) : std::string();
      while (chunk.size() < 16384) chunk += unit;
      const std::string body(unit == "x" ? std::string(16384, 'x') : chunk);
      bool first = true;
      while (!stop_) {
        const std::string& out = first ? chunk : body;
        pollfd c{fd, POLLOUT | POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) continue;
        if ((c.revents & POLLIN) != 0) {
          char drop[4096];
          const ssize_t n = ::recv(fd, drop, sizeof drop, 0);
          if (n <= 0) break;  // the host hung up
          answered_ += static_cast<std::uint64_t>(n);
        }
        if ((c.revents & POLLOUT) != 0) {
          const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) break;
          if (n > 0) {
            sent_ += static_cast<std::uint64_t>(n);
            first = false;
          }
        }
      }
      ::close(fd);
    }
  }

  int port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0}, sent_{0}, answered_{0};
  std::thread thread_;
};

// A unit of the host's plug-in on `path`, not simulated.
Json::Value unit_on(const std::string& name, int data_id, const std::string& path) {
  Json::Value u = ryv::testing::nxr_unit(name, data_id, NXR_MODULE_PATH);
  u["settings"]["transport"]["port"]["device"] = path;
  u["settings"]["transport"]["answer_timeout_ms"] = 500;
  return u;
}

TEST_F(Culprits, ADeviceServerThatNegotiatesWithoutEnd) {
  const Figures& calm = quiet();
  HostileTelnetServer server;
  HostRun run(dir.path(),
              {unit_on("culprit", 2, "rfc2217://127.0.0.1:" + std::to_string(server.port()))},
              Json::objectValue);
  ASSERT_TRUE(run.ready()) << run.host().err();
  const Figures f = run.measure();
  print("hostile RFC 2217 server", f);
  std::printf("  %llu connections; the server's socket took %llu bytes, the host sent %llu\n",
              static_cast<unsigned long long>(server.connections()),
              static_cast<unsigned long long>(server.bytes_sent()),
              static_cast<unsigned long long>(server.bytes_answered()));
  expect_unheld(calm, f, run.host());
  EXPECT_GE(server.connections(), 3U);  // every kind of flood was met
  // An opening and a few answers for each connection, no negotiation loop.
  EXPECT_LT(server.bytes_answered(), server.connections() * 1024) << run.host().err();
}

TEST_F(Culprits, AResolverThatNeverAnswers) {
  const Figures& calm = quiet();
  Json::Value extra;
  extra["mqtt"]["broker"] = "mqtt://broker.held.invalid:1883";
  extra["mqtt"]["client_id"] = "ryv-culprit";
  HostRun run(dir.path(), {unit_on("culprit", 2, "tcp://ups.held.invalid:4001")}, extra, [] {
    ::setenv("LD_PRELOAD", RYV_HELD_RESOLVER_PATH, 1);
    // Under the sanitizers the stand-in comes before their runtime.
    const char* asan = ::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  });
  ASSERT_TRUE(run.ready()) << run.host().err();
  const Figures f = run.measure();
  print("resolver that never answers", f);
  expect_unheld(calm, f, run.host());
}

// The host's limit of open files lowered under it (an operator's prlimit)
// until clients of NUT and of HTTP have taken every descriptor, and more
// wait to be accepted: the listeners wait, the rest goes on.
TEST_F(Culprits, NoFileDescriptorLeft) {
  const Figures& calm = quiet();
  HostRun run(dir.path(), {}, Json::objectValue);
  ASSERT_TRUE(run.ready()) << run.host().err();
  std::vector<int> hogs;
  rlimit before{};
  const auto fill = [&] {
    ASSERT_EQ(::prlimit(run.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd"))
      ++open;
    rlimit tight = before;
    tight.rlim_cur = open + 3;
    ASSERT_EQ(::prlimit(run.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    for (int i = 0; i < 8; ++i) hogs.push_back(connect_loopback(run.nut_port()));
    for (int i = 0; i < 4; ++i) hogs.push_back(connect_loopback(run.http_port()));
  };
  const auto release = [&] {
    for (const int fd : hogs) ::close(fd);
    hogs.clear();
    ::prlimit(run.pid(), RLIMIT_NOFILE, &before, nullptr);
  };
  const Figures f = run.measure(fill, release);
  print("no file descriptor left", f);
  expect_unheld(calm, f, run.host());
  EXPECT_NE(run.host().err().find("no file descriptor left for a new client"), std::string::npos)
      << run.host().err();
}

// A client asking, back to back, for the healthy unit's history over the
// 30 days the history keeps (a round every 30 s: 86,400 records), at the
// largest limit and as the dashboard does for its last hour.
TEST_F(Culprits, HistoryRequestsOverAMonthBackToBack) {
  const Figures& calm = quiet();
  const std::int64_t now = std::time(nullptr);
  const std::int64_t month = 30 * 86400;
  {
    ryvhost::HistoryStore store(dir.path() / "history.db", ryvhost::HistoryStore::Mode::read_write);
    store.register_unit(1, "healthy", "nxr");
    store.commit();
    std::vector<unsigned char> record(1641, 0);
    // Inside the retention, up to a minute ago; one transaction.
    for (std::int64_t t = now - month + 3600; t < now - 60; t += 30) {
      record[4] = static_cast<unsigned char>(t);  // a reading that moves
      store.save_record(1, t, record.data(), record.size());
    }
    store.commit();
  }

  HostRun run(dir.path(), {}, Json::objectValue);
  ASSERT_TRUE(run.ready()) << run.host().err();
  std::atomic<bool> asking{false};
  std::atomic<int> answered{0}, wrong{0};
  std::thread client;
  const auto ask = [&] {
    asking = true;
    client = std::thread([&] {
      const std::string month_ago = std::to_string(now - month);
      const std::string hour_ago = std::to_string(std::time(nullptr) - 3600);
      for (int k = 0; asking; ++k) {
        const std::string target =
            k % 2 == 0 ? "/api/v1/units/healthy/history?since=" + month_ago + "&points=10000"
                       : "/api/v1/units/healthy/history?since=" + hour_ago + "&points=2000";
        const auto reply = ryv::testing::http_get(run.http_port(), target);
        ++(reply.status == 200 && reply.body.find("\"records\"") != std::string::npos ? answered
                                                                                      : wrong);
      }
    });
  };
  const auto stop = [&] {
    asking = false;
    client.join();
  };
  const Figures f = run.measure(ask, stop);
  print("month of history, asked", f);
  std::printf("  %d history requests answered, %d not\n", answered.load(), wrong.load());
  expect_unheld(calm, f, run.host());
  EXPECT_GT(answered.load(), 10);
  EXPECT_EQ(wrong.load(), 0);
}

// A history kept by a host that took a name this one refuses, with its
// unit's alarm events still to be sent: every one of them is a publish
// the MQTT library refuses, one after the other, while the broker is there.
TEST_F(Culprits, PublishesTheMqttLibraryRefuses) {
  const Figures& calm = quiet();
  constexpr int kRefused = 20000;
  ryvhost::testing::save_unsent_events(dir.path() / "history.db", 9, "ups-\xEF\xBF\xBF", kRefused);
  const int port = ryv::testing::free_loopback_port();
  ryv::testing::Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Json::Value extra;
  extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
  extra["mqtt"]["client_id"] = "ryv-culprit";
  HostRun run(dir.path(), {}, extra);
  ASSERT_TRUE(run.ready()) << run.host().err();
  const Figures f = run.measure();
  print("refused MQTT publishes", f);
  std::printf("  %g publishes refused in the window\n", f.refused_publishes);
  expect_unheld(calm, f, run.host());
  EXPECT_GT(f.refused_publishes, 0) << run.host().err();
}

}  // namespace
