// A poll round at line speed: the NXR device and its transport against the
// simulator, both driven by one loop with exact deadlines, as a host drives
// them, on three lines: a pseudo-terminal paced at 9600 bit/s as a serial
// port delivers, one at 115200 bit/s unpaced (every answer whole at once),
// and a raw TCP port on the loopback address, as a serial device server
// offers; each with the built-in scenario whose table entries repeat, as
// a unit's mostly do ("usual"), and with the one whose every block differs
// ("distinct").
//
// Figures: the round's wall time; on the paced line the wire time of every
// character sent and received (10 bits each) and their ratio; the port's
// reads and the loop's wake-ups per answer; and for repeating entries the
// ratio to the distinct round of the same line, measured just before in
// the same run. The simulator answers a command once its characters would
// have arrived, so a paced round takes about the wire time of both
// directions.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "bench/bench_support.h"
#include "host/host_services.h"
#include "nxr/nxr.h"
#include "sim/nxr_sim.h"
#include "testing/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ryv::testing::ScratchWorkingDir;
constexpr int kBaud = 9600;
constexpr double kBitsPerChar = 10.0;  // start bit, 8 data bits, stop bit

// Counts the characters of every frame in each direction, and the frames
// received that were not taken.
class LineCounter : public ryv::HostServices {
 public:
  void wire_frame(RyvSPDevice& /*dev*/, char direction, const unsigned char* /*bytes*/,
                  std::size_t n, const std::string& result) override {
    if (direction == '<' && result != "ok" && bad++ == 0) first_bad = result;
    (direction == '>' ? sent : received) += n;
  }
  void round_abandoned(RyvSPDevice& /*dev*/, const std::string& why) override {
    throw std::runtime_error("round abandoned: " + why);
  }
  std::size_t sent = 0, received = 0, bad = 0;
  std::string first_bad;
};

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The lines of the round benchmark.
struct LineKind {
  const char* name;
  int baud;
  bool pace;
  bool tcp;
};
constexpr LineKind kLines[] = {
    {"pty 9600 paced", 9600, true, false},
    {"pty 115200 unpaced", 115200, false, false},
    {"tcp 115200 unpaced", 115200, false, true},
};
constexpr const char* kScenarios[] = {"distinct", "usual"};

// One simulated unit on its line, and the device polling it. Over TCP the
// simulator takes the device's connection as the loop turns.
class Bench {
 public:
  Bench(const LineKind& line, const char* scenario)
      : sim_(nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(scenario)),
             nxr_sim::Options{.baud = line.baud, .pace = line.pace}) {
    std::string port = pty_.slave_path();
    if (line.tcp) {
      std::string ready, error;
      listener_ = nxr_sim::listen_tcp("tcp:0", ready, error);
      if (listener_ < 0) throw std::runtime_error("listen: " + error);
      port = "tcp://" + ready.substr(std::string("tcp:").size());
    } else {
      sim_.attach(pty_.master(), pty_.master());
    }
    dev_.set_services(&line_);
    Json::Value settings;
    settings["transport"]["port"]["device"] = port;
    settings["transport"]["port"]["baud"] = line.baud;
    if (!dev_.InitSetting(settings)) throw std::runtime_error("settings refused");
    if (!line.tcp && !dev_.OpenPort()) throw std::runtime_error("no port");
  }
  ~Bench() {
    sim_.attach(-1, -1);
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // One round, served until the device has no command outstanding.
  void round() {
    dev_.RefreshStatus();
    while (dev_.IsProcessing()) {
      const auto due = earliest(dev_.next_deadline(), sim_.next_deadline());
      timespec wait{};
      timespec* timeout = nullptr;
      if (due) {
        const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = static_cast<time_t>(ns / 1000000000);
        wait.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &wait;
      }
      pollfd fds[3] = {{.fd = dev_.input_fd(), .events = POLLIN, .revents = 0},
                       {.fd = sim_.fd(), .events = POLLIN, .revents = 0},
                       {.fd = client_ < 0 ? listener_ : -1, .events = POLLIN, .revents = 0}};
      const bool device_due = due && due == dev_.next_deadline();
      if (::ppoll(fds, 3, timeout, nullptr) > 0) {
        if (fds[0].revents != 0) dev_.on_readable();
        if (fds[1].revents != 0 && !sim_.on_readable()) throw std::runtime_error("line closed");
        if (fds[2].revents != 0) {
          client_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client_ >= 0) sim_.attach(client_, client_);
        }
      }
      const Clock::time_point now = Clock::now();
      // The device's own wake-ups: its port, or its deadline, not the simulator's.
      if (fds[0].revents != 0 || (device_due && now >= *due)) ++wakes;
      dev_.on_timer(now);
      sim_.on_timer(now);
    }
    if (line_.bad != 0) throw std::runtime_error("a frame was refused: " + line_.first_bad);
  }
  const LineCounter& line() const { return line_; }
  const PMBusProtocol::Counters& counters() const { return dev_.counters(); }
  long wakes = 0;

 private:
  nxr_sim::PtyPair pty_;
  nxr_sim::Simulator sim_;
  LineCounter line_;
  NXR dev_;
  int listener_ = -1, client_ = -1;
};

// The distinct round of each line, for the repeating one's ratio.
std::map<std::string, double> distinct_round_ms;

void BM_Round(benchmark::State& state) {
  const ryv::bench::StdoutToDevNull quiet;
  const LineKind& line = kLines[state.range(0)];
  const char* scenario = kScenarios[state.range(1)];
  state.SetLabel(std::string(line.name) + ", " + scenario);
  Bench bench(line, scenario);
  bench.round();  // the first round learns the line; it is left out
  const std::size_t sent0 = bench.line().sent, received0 = bench.line().received;
  const unsigned long reads0 = bench.counters().reads, answers0 = bench.counters().answers;
  const long wakes0 = bench.wakes;
  // An unpaced round takes milliseconds: several per iteration.
  const int per_iteration = line.pace ? 1 : 25;
  double wall_s = 0;
  long rounds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < per_iteration; ++k) bench.round();
    wall_s += std::chrono::duration<double>(Clock::now() - start).count();
    rounds += per_iteration;
  }
  const double round_ms = wall_s / static_cast<double>(rounds) * 1e3;
  const double answers = static_cast<double>(bench.counters().answers - answers0);
  state.counters["round_ms"] = round_ms;
  state.counters["reads/answer"] = static_cast<double>(bench.counters().reads - reads0) / answers;
  state.counters["wakes/answer"] = static_cast<double>(bench.wakes - wakes0) / answers;
  if (line.pace) {
    const double chars =
        static_cast<double>(bench.line().sent - sent0 + bench.line().received - received0) /
        static_cast<double>(rounds);
    const double wire_ms = chars * kBitsPerChar / line.baud * 1e3;
    state.counters["wire_ms"] = wire_ms;
    state.counters["wall/wire"] = round_ms / wire_ms;
  }
  if (state.range(1) == 0) {
    distinct_round_ms[line.name] = round_ms;
  } else if (const auto distinct = distinct_round_ms.find(line.name);
             distinct != distinct_round_ms.end()) {
    state.counters["vs_distinct"] = round_ms / distinct->second;
    state.counters["over_distinct_ms"] = round_ms - distinct->second;
  }
}
// Each line's distinct round first, then its repeating one.
void round_args(benchmark::internal::Benchmark* b) {
  for (int line = 0; line < static_cast<int>(std::size(kLines)); ++line)
    for (int scenario = 0; scenario < static_cast<int>(std::size(kScenarios)); ++scenario)
      b->Args({line, scenario});
}
BENCHMARK(BM_Round)
    ->ArgNames({"line", "scenario"})
    ->Apply(round_args)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same through the host program: ryvhost with one unit on its built-in
// simulator pacing at 9600 baud, polled back to back. One run of one round
// and one of three; their difference is two rounds, start-up excluded. The
// characters of a round follow from the frame layout: 18 per frame around
// the INFO characters, two per INFO byte.
std::size_t round_chars() {
  constexpr std::size_t kFrame = 18;
  std::size_t chars = 0;
  for (const std::size_t info : {0, 0, 0}) chars += kFrame + 2 * info;  // 0x41, 0x43, 0x44
  chars += 22 * (kFrame + 2 * 1);                                       // 0xE1, 0xE2 with index
  // Answers: the data flag and the payload (the simulator's 0x43 and 0x44 sizes).
  for (const std::size_t payload : {51, 27, 100}) chars += kFrame + 2 * (1 + payload);
  chars += 11 * (kFrame + 2 * (1 + 58)) + 11 * (kFrame + 2 * (1 + 74));
  return chars;
}

double host_run_seconds(const std::string& config, int rounds) {
  const std::string rounds_arg = std::to_string(rounds);
  const std::string command = std::string(RYVHOST_PATH) + " run --config " + config + " --rounds " +
                              rounds_arg + " --lines >/dev/null 2>&1";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ryvhost failed: " + command);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HostRoundAt9600Baud(benchmark::State& state) {
  const ScratchWorkingDir scratch;
  Json::Value config;
  Json::Value& unit = config["units"][0];
  unit["name"] = "paced";
  unit["plugin"] = NXR_MODULE_PATH;
  unit["data_id"] = 1;
  unit["poll_interval_ms"] = 0;
  unit["settings"]["appSetting"]["b_mode"] = 2;
  unit["simulator"]["pace"] = true;
  unit["simulator"]["baud"] = kBaud;
  scratch.write("site.json", Json::writeString(Json::StreamWriterBuilder(), config));
  const std::string site = std::filesystem::current_path() / "site.json";

  double wall_s = 0;
  for (auto _ : state) {
    wall_s = (host_run_seconds(site, 3) - host_run_seconds(site, 1)) / 2;
    state.SetIterationTime(wall_s);
  }
  const double wire_s = static_cast<double>(round_chars()) * kBitsPerChar / kBaud;
  state.counters["chars"] = static_cast<double>(round_chars());
  state.counters["wire_ms"] = wire_s * 1e3;
  state.counters["wall/wire"] = wall_s / wire_s;
}
BENCHMARK(BM_HostRoundAt9600Baud)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
