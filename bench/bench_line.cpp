// A poll round at line speed: the NXR device and its transport against the
// simulator pacing its answers at 9600 baud over a pseudo-terminal, both
// driven by one loop with exact deadlines, as a host drives them.
//
// Figures: the round's wall time, the wire time of every character sent and
// received (10 bits each at 9600 baud), and their ratio. The simulator
// answers a command as soon as it has read it, while on a real line the
// command's own characters take their time first, so the round is shorter
// than the wire time of both directions; the ratio to the wire time of the
// answers alone shows what the driver and the loop add to the line.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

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

// Counts the characters of every frame in each direction.
class LineCounter : public ryv::HostServices {
 public:
  void wire_frame(RyvSPDevice& /*dev*/, char direction, const unsigned char* /*bytes*/,
                  std::size_t n, const std::string& result) override {
    if (result != "ok") ++bad;
    (direction == '>' ? sent : received) += n;
  }
  void round_abandoned(RyvSPDevice& /*dev*/, const std::string& why) override {
    throw std::runtime_error("round abandoned: " + why);
  }
  std::size_t sent = 0, received = 0, bad = 0;
};

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Runs the loop until the device has no command outstanding; returns the
// number of loop turns.
long serve_round(NXR& dev, nxr_sim::Simulator& sim) {
  long turns = 0;
  while (dev.IsProcessing()) {
    ++turns;
    const auto due = earliest(dev.next_deadline(), sim.next_deadline());
    timespec wait{};
    timespec* timeout = nullptr;
    if (due) {
      const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    pollfd fds[2] = {{.fd = dev.input_fd(), .events = POLLIN, .revents = 0},
                     {.fd = sim.fd(), .events = POLLIN, .revents = 0}};
    if (::ppoll(fds, 2, timeout, nullptr) > 0) {
      if (fds[0].revents != 0) dev.on_readable();
      if (fds[1].revents != 0 && !sim.on_readable()) throw std::runtime_error("line closed");
    }
    const Clock::time_point now = Clock::now();
    dev.on_timer(now);
    sim.on_timer(now);
  }
  return turns;
}

void BM_RoundAt9600Baud(benchmark::State& state) {
  const ryv::bench::StdoutToDevNull quiet;
  nxr_sim::Options options;
  options.baud = kBaud;
  options.pace = true;
  nxr_sim::Simulator sim(nxr_sim::parse_scenario(nxr_sim::default_scenario_json()), options);
  nxr_sim::PtyPair pty;
  sim.attach(pty.master(), pty.master());

  LineCounter line;
  NXR dev;
  dev.set_services(&line);
  Json::Value settings;
  settings["transport"]["port"]["device"] = pty.slave_path();
  settings["transport"]["port"]["baud"] = kBaud;
  if (!dev.InitSetting(settings) || !dev.OpenPort()) throw std::runtime_error("no port");

  double wall_s = 0;
  long turns = 0, rounds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    dev.RefreshStatus();
    turns += serve_round(dev, sim);
    wall_s += std::chrono::duration<double>(Clock::now() - start).count();
    ++rounds;
  }
  if (line.bad != 0) throw std::runtime_error("frames were refused");
  const double char_s = kBitsPerChar / kBaud;
  const double wire_s = static_cast<double>(line.sent + line.received) * char_s;
  const double answers_s = static_cast<double>(line.received) * char_s;
  const auto per_round = [rounds](double v) { return v / static_cast<double>(rounds); };
  state.counters["chars"] = per_round(static_cast<double>(line.sent + line.received));
  state.counters["wire_ms"] = per_round(wire_s) * 1e3;
  state.counters["wall/wire"] = wall_s / wire_s;
  state.counters["wall/answers"] = wall_s / answers_s;
  state.counters["turns"] = per_round(static_cast<double>(turns));
}
BENCHMARK(BM_RoundAt9600Baud)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
