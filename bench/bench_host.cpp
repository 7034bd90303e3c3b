// The host program at scale: ryvhost serving N units, each on its own
// pseudo-terminal, with the simulators of all N units in this process
// answering every command at once (no pacing), so the host's own work is
// what limits the rounds; and the same host on paced lines.
//
// ryvhost runs as it does in service (`run --lines`, history in its SQLite
// database, a line per unit and round on standard output, here /dev/null
// or a pipe this program reads), with every unit polled back to back (poll
// interval 0) in operator mode 2. Unpaced, its CPU time and peak resident
// memory come from the kernel's accounting of the child process. Each N is
// run twice, for a few rounds and for many more, and the CPU time per
// unit-round is taken from the difference, so start-up (loading, settings,
// opening the database) does not count. The resident memory per unit is
// the growth of the host's peak over that of the one-unit host, divided by
// the units added. Paced, the host spends so little that such a difference
// is noise: it is read from /proc inside one run instead, when every unit
// has ended its first round and again some rounds later.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "line/frame_codec.h"
#include "sim/nxr_sim.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/nxr_lists.h"
#include "testing/scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAnswersPerRound = 25;

// The line of the simulated units: unpaced (every answer whole at once,
// baud 0), or paced at a baud rate as a real line delivers; a
// pseudo-terminal, or a raw TCP port on the loopback address, as a serial
// device server offers.
struct LineSpeed {
  int baud = 0;
  bool tcp = false;
  bool paced() const { return baud > 0; }
};

// One simulated unit: its line and the UPS answering on it, by the
// simulator's default scenario unless another is given.
struct SimulatedUnit {
  explicit SimulatedUnit(LineSpeed line,
                         const Json::Value& scenario = nxr_sim::default_scenario_json()) {
    nxr_sim::Options options;
    options.pace = line.paced();
    if (line.paced()) options.baud = line.baud;
    sim = std::make_unique<nxr_sim::Simulator>(nxr_sim::parse_scenario(scenario), options);
    if (!line.tcp) {
      sim->attach(pty.master(), pty.master());
      return;
    }
    // The host's connection is taken by the serving thread.
    std::string ready, error;
    listener = nxr_sim::listen_tcp("tcp:0", ready, error);
    if (listener < 0) throw std::runtime_error("listen: " + error);
    port = "tcp://" + ready.substr(std::string("tcp:").size());
  }
  ~SimulatedUnit() {
    sim->attach(-1, -1);
    if (client >= 0) ::close(client);
    if (listener >= 0) ::close(listener);
  }
  SimulatedUnit(const SimulatedUnit&) = delete;
  SimulatedUnit& operator=(const SimulatedUnit&) = delete;
  std::string port_path() const { return listener >= 0 ? port : pty.slave_path(); }

  nxr_sim::PtyPair pty;
  std::unique_ptr<nxr_sim::Simulator> sim;
  int listener = -1, client = -1;
  std::string port;
};

// `mqtt_port` 0: no broker; else every unit is published to the one on
// that loopback port.
std::string site_config(const std::vector<std::unique_ptr<SimulatedUnit>>& units,
                        const fs::path& dir, LineSpeed line, int mqtt_port) {
  Json::Value config;
  config["working_directory"] = dir.string();
  config["history"]["database"] = (dir / "history.db").string();
  if (mqtt_port != 0) config["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(mqtt_port);
  for (std::size_t i = 0; i < units.size(); ++i) {
    Json::Value unit;
    unit["name"] = "ups-" + std::to_string(i + 1);
    unit["plugin"] = NXR_MODULE_PATH;
    unit["device_type"] = "nxr";
    unit["data_id"] = static_cast<Json::UInt>(1000 + i);
    unit["poll_interval_ms"] = 0;
    unit["settings"]["appSetting"]["b_mode"] = 2;
    unit["settings"]["transport"]["port"]["device"] = units[i]->port_path();
    if (line.paced()) unit["settings"]["transport"]["port"]["baud"] = line.baud;
    config["units"].append(unit);
  }
  return Json::writeString(Json::StreamWriterBuilder(), config);
}

struct HostRun {
  double cpu_s = 0;   // user and system time of the host process
  double wall_s = 0;  // from its start to its exit
  long peak_rss_kib = 0;
  long wakes = 0;  // voluntary context switches: each a sleep the host woke from
};

// Milliseconds until the earliest deadline of `units`, at most `cap`.
int wait_ms(const std::vector<SimulatedUnit*>& units, int cap) {
  std::optional<Clock::time_point> due;
  for (const SimulatedUnit* unit : units)
    if (const auto at = unit->sim->next_deadline(); at && (!due || *at < *due)) due = at;
  if (!due) return cap;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
  return static_cast<int>(std::clamp<long>(left, 0, cap));
}

// Serves the lines of `units` on one thread until `stop` is set: unpaced,
// the simulators answer as soon as a command is in (several of these share
// the units out, so the host, not its simulated units, sets the pace);
// paced, each character goes out when its time on the line has come, to
// the millisecond.
void serve(const std::vector<SimulatedUnit*>& units, const std::atomic<bool>& stop) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  // A unit's listening socket is marked by the top bit.
  constexpr std::uint64_t kListening = std::uint64_t{1} << 63;
  const auto watch = [epoll_fd](int fd, std::uint64_t tag) {
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = tag}};
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i]->listener >= 0)
      watch(units[i]->listener, i | kListening);
    else
      watch(units[i]->sim->fd(), i);
  }
  std::vector<epoll_event> events(units.size());
  while (!stop.load(std::memory_order_relaxed)) {
    const int ready =
        ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms(units, 5));
    for (int k = 0; k < ready; ++k) {
      const std::uint64_t tag = events[k].data.u64;
      SimulatedUnit& unit = *units[tag & ~kListening];
      if ((tag & kListening) == 0) {
        unit.sim->on_readable();
        continue;
      }
      const int client = ::accept4(unit.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0 || unit.client >= 0) {
        if (client >= 0) ::close(client);  // one client a unit
        continue;
      }
      unit.client = client;
      unit.sim->attach(client, client);
      watch(client, tag & ~kListening);
    }
    // An answer the line could not take yet waits for its retry time.
    const Clock::time_point now = Clock::now();
    for (SimulatedUnit* unit : units)
      if (const auto due = unit->sim->next_deadline(); due && *due <= now) unit->sim->on_timer(now);
  }
  ::close(epoll_fd);
}

// `n` simulated units, their lines served on this process's threads (one
// per 32 units, at most 8) until stop() or destruction.
class ServedUnits {
 public:
  ServedUnits(int n, LineSpeed line, const Json::Value& scenario) {
    for (int i = 0; i < n; ++i) units_.push_back(std::make_unique<SimulatedUnit>(line, scenario));
    const std::size_t threads = std::clamp<std::size_t>(units_.size() / 32, 1, 8);
    shares_.resize(threads);
    for (std::size_t i = 0; i < units_.size(); ++i) shares_[i % threads].push_back(units_[i].get());
    for (const auto& share : shares_)
      servers_.emplace_back([&share, this] { serve(share, stop_); });
  }
  ~ServedUnits() { stop(); }
  ServedUnits(const ServedUnits&) = delete;
  ServedUnits& operator=(const ServedUnits&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& t : servers_) t.join();
    servers_.clear();
  }
  const std::vector<std::unique_ptr<SimulatedUnit>>& units() const { return units_; }

 private:
  std::vector<std::unique_ptr<SimulatedUnit>> units_;
  std::vector<std::vector<SimulatedUnit*>> shares_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> servers_;
};

// The words of RYV_BENCH_HOST_PREFIX, run in front of the host to profile it
// (e.g. "heaptrack -o /tmp/host" or "perf record -g -o /tmp/host.data").
std::vector<std::string> host_prefix() {
  std::vector<std::string> words;
  const char* prefix = std::getenv("RYV_BENCH_HOST_PREFIX");
  std::istringstream in(prefix == nullptr ? "" : prefix);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// VmHWM of a running process, in KiB; 0 once it is gone.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts `ryvhost run --lines` on `config` for `rounds` rounds, behind
// RYV_BENCH_HOST_PREFIX, its standard output into `out_fd` (-1: /dev/null)
// and its standard error into the file `errors`.
pid_t spawn_host(const fs::path& config, int rounds, int out_fd, const fs::path& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string config_arg = config.string(), rounds_arg = std::to_string(rounds);
  std::vector<std::string> words = host_prefix();
  for (const char* word : {RYVHOST_PATH, "run", "--config", config_arg.c_str(), "--rounds",
                           rounds_arg.c_str(), "--lines"})
    words.emplace_back(word);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
  return pid;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs ryvhost for `rounds` rounds of `n` units while serving their lines.
HostRun run_host(int n, int rounds, LineSpeed line = {}, int mqtt_port = 0) {
  const ryv::testing::ScratchDir dir("ryv-bench");
  ServedUnits served(n, line, nxr_sim::default_scenario_json());
  const auto& units = served.units();
  const fs::path config = dir.path() / "site.json";
  std::ofstream(config) << site_config(units, dir.path(), line, mqtt_port);
  const fs::path errors = dir.path() / "stderr.txt";

  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn_host(config, rounds, -1, errors);

  // The kernel's peak of a spawned child also counts what its parent held
  // before the exec, so the host's own peak is read from /proc while it runs
  // (it only grows; the last reading is taken at most 10 ms before the end).
  int status = 0;
  rusage usage{};
  long peak_kib = 0;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "wait4");
    peak_kib = std::max(peak_kib, peak_rss_kib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HostRun run;
  run.peak_rss_kib = peak_kib;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  served.stop();

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ryvhost failed:\n" + file_text(errors));
  for (const auto& unit : units) {
    const auto& c = unit->sim->counters();
    if (c.rounds != static_cast<unsigned long>(rounds) ||
        c.answers != static_cast<unsigned long>(rounds * kAnswersPerRound))
      throw std::runtime_error("a unit did not get its rounds: " + std::to_string(c.rounds) +
                               " rounds, " + std::to_string(c.answers) + " answers\n" +
                               file_text(errors));
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.wakes = usage.ru_nvcsw;
  return run;
}

// Runs the host for `few` rounds and for `few + more`, so that their
// difference leaves start-up out; the benchmark's time is the longer run's.
std::pair<HostRun, HostRun> run_short_and_long(benchmark::State& state, int n, int few, int more,
                                               LineSpeed line) {
  HostRun short_run, long_run;
  for (auto _ : state) {
    short_run = run_host(n, few, line);
    long_run = run_host(n, few + more, line);
    state.SetIterationTime(long_run.wall_s);
  }
  return {short_run, long_run};
}

// Every unit holds a pseudo-terminal pair here and its port in the host.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// A client of one simulated unit that knows nothing of the host: it writes
// each command of a round and reads the answer whole. Sleeping, it sleeps
// once per answer, until the answer is due, from its size in an earlier
// round; otherwise it waits for every byte.
class RoundClient {
 public:
  explicit RoundClient(LineSpeed line)
      : unit_(line),
        share_{&unit_},
        char_time_(std::chrono::nanoseconds(10000000000L / (line.paced() ? line.baud : 9600))),
        server_([this] { serve(share_, stop_); }) {
    fd_ = ::open(unit_.pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      stop();
      throw std::system_error(errno, std::generic_category(), "open");
    }
    termios raw{};
    ::tcgetattr(fd_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    for (const auto& c : ryv::testing::kNxrRoundCommands) {
      const auto index = static_cast<unsigned char>(c.index);
      commands_.emplace_back();
      ryv::frame::encode({.cid2 = static_cast<std::uint8_t>(c.code)}, &index, c.index < 0 ? 0 : 1,
                         commands_.back());
    }
    answer_chars_.assign(commands_.size(), 0);
  }
  ~RoundClient() {
    stop();
    ::close(fd_);
  }
  RoundClient(const RoundClient&) = delete;
  RoundClient& operator=(const RoundClient&) = delete;

  void round(bool sleep) {
    for (std::size_t k = 0; k < commands_.size(); ++k) exchange(k, sleep);
  }
  const std::vector<std::vector<unsigned char>>& commands() const { return commands_; }
  // The characters of each answer of the last round, in command order.
  const std::vector<std::size_t>& answer_chars() const { return answer_chars_; }
  long wakes = 0;

 private:
  void exchange(std::size_t k, bool sleep) {
    const auto& command = commands_[k];
    if (::write(fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
      throw std::runtime_error("command not written");
    if (sleep && answer_chars_[k] != 0) {
      // The simulator sends to the millisecond.
      std::this_thread::sleep_until(
          Clock::now() + char_time_ * static_cast<long>(command.size() + answer_chars_[k]) +
          std::chrono::milliseconds(2));
      ++wakes;
    }
    unsigned char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (const unsigned char* next = buf; n > 0 && next != buf + n;) {
        const auto event = decoder_.push(next, buf + n);
        if (event == ryv::frame::Decoder::Event::kError) throw std::runtime_error("bad answer");
        if (event == ryv::frame::Decoder::Event::kFrame) {
          answer_chars_[k] = decoder_.raw_size();
          return;
        }
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 1000);
      ++wakes;
    }
  }
  void stop() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  SimulatedUnit unit_;
  std::vector<SimulatedUnit*> share_;
  Clock::duration char_time_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  int fd_ = -1;
  std::vector<std::vector<unsigned char>> commands_;
  std::vector<std::size_t> answer_chars_;
  ryv::frame::Decoder decoder_;
};

// The commands of a round and the sizes of their answers, as the simulator
// gives them.
struct RoundShape {
  std::vector<std::string> commands;
  std::vector<std::size_t> answer_chars;
};
const RoundShape& round_shape() {
  static const RoundShape shape = [] {
    RoundClient client(LineSpeed{});
    client.round(false);
    RoundShape s;
    for (const auto& c : client.commands()) s.commands.emplace_back(c.begin(), c.end());
    s.answer_chars = client.answer_chars();
    return s;
  }();
  return shape;
}

// The floors of the unpaced host, for its ratios: 25 exchanges' CPU time.
double pty_floor_us = 0;   // N > 1: the system calls alone
double wait_floor_us = 0;  // N = 1: with a sleep for each answer

// What the line costs on this machine whatever the host does: the two
// system calls an exchange cannot do without, writing a command to a
// pseudo-terminal and reading its answer, made for 512 lines in turn as the
// host makes them, in CPU time of the calling thread, with the commands
// and answer sizes of a real round. 25 of these are a round's floor.
void BM_PtyExchangeFloor(benchmark::State& state) {
  raise_file_limit();
  constexpr int kLines = 512;
  const RoundShape& shape = round_shape();
  std::vector<std::unique_ptr<nxr_sim::PtyPair>> ptys;
  std::vector<int> slaves;
  for (int i = 0; i < kLines; ++i) {
    ptys.push_back(std::make_unique<nxr_sim::PtyPair>());
    const int fd =
        ::open(ptys.back()->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    slaves.push_back(fd);
  }
  // Waits until every line's other end holds `n` bytes, then reads them there.
  const auto arrive = [](int fd, std::size_t n) {
    char buf[512];
    for (std::size_t got = 0; got < n;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 1000);
      const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got));
      if (r > 0) got += static_cast<std::size_t>(r);
    }
  };
  double cpu_ns = 0;
  char buf[512];
  std::size_t exchange = 0;
  for (auto _ : state) {
    const std::string& command = shape.commands[exchange % kAnswersPerRound];
    const std::string answer(shape.answer_chars[exchange % kAnswersPerRound], '0');
    ++exchange;
    double t0 = thread_cpu_ns();
    for (const int fd : slaves)
      if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        throw std::runtime_error("command not written");
    cpu_ns += thread_cpu_ns() - t0;
    for (const auto& pty : ptys) {
      arrive(pty->master(), command.size());
      if (::write(pty->master(), answer.data(), answer.size()) !=
          static_cast<ssize_t>(answer.size()))
        throw std::runtime_error("answer not written");
    }
    for (const int fd : slaves) {
      int waiting = 0;
      while (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting < static_cast<int>(answer.size())) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        ::poll(&p, 1, 1);
      }
    }
    t0 = thread_cpu_ns();
    for (const int fd : slaves)
      if (::read(fd, buf, sizeof buf) != static_cast<ssize_t>(answer.size()))
        throw std::runtime_error("answer not read");
    cpu_ns += thread_cpu_ns() - t0;
  }
  for (const int fd : slaves) ::close(fd);
  const double per_exchange_us = cpu_ns / 1e3 / (static_cast<double>(state.iterations()) * kLines);
  pty_floor_us = kAnswersPerRound * per_exchange_us;
  state.counters["cpu_us/exchange"] = per_exchange_us;
  state.counters["cpu_us/25_exchanges"] = pty_floor_us;
}
BENCHMARK(BM_PtyExchangeFloor)->Iterations(50)->Unit(benchmark::kMillisecond);

// What waiting costs on this machine: a command and its answer over a pair
// of pipes between two processes, the caller sleeping in epoll_wait for each
// answer as a host with one unit does, in CPU time of the caller. 25 of
// these are the floor of a round at N = 1.
void BM_WaitForEachAnswerFloor(benchmark::State& state) {
  const RoundShape& shape = round_shape();
  int to_unit[2], to_host[2];
  if (::pipe2(to_unit, O_CLOEXEC) != 0 || ::pipe2(to_host, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  const pid_t unit = ::fork();
  if (unit == 0) {
    ::close(to_unit[1]);  // so that the host's close ends the reads
    ::close(to_host[0]);
    char buf[512];
    for (std::size_t k = 0; ::read(to_unit[0], buf, sizeof buf) > 0; ++k) {
      const std::string answer(shape.answer_chars[k % kAnswersPerRound], '0');
      if (::write(to_host[1], answer.data(), answer.size()) < 0) break;
    }
    ::_exit(0);
  }
  ::close(to_unit[0]);
  ::close(to_host[1]);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, to_host[0], &ev);
  char buf[512];
  long exchanges = 0;
  const double start_ns = thread_cpu_ns();
  for (auto _ : state) {
    const std::size_t k = static_cast<std::size_t>(exchanges) % kAnswersPerRound;
    const std::string& command = shape.commands[k];
    if (::write(to_unit[1], command.data(), command.size()) < 0) break;
    for (std::size_t got = 0; got < shape.answer_chars[k];) {
      ::epoll_wait(epoll_fd, &ev, 1, -1);
      const ssize_t r = ::read(to_host[0], buf, sizeof buf);
      if (r <= 0) throw std::runtime_error("the unit went away");
      got += static_cast<std::size_t>(r);
    }
    ++exchanges;
  }
  const double per_exchange_us =
      (thread_cpu_ns() - start_ns) / 1e3 / static_cast<double>(exchanges);
  ::close(to_unit[1]);
  ::waitpid(unit, nullptr, 0);
  ::close(to_host[0]);
  ::close(epoll_fd);
  wait_floor_us = kAnswersPerRound * per_exchange_us;
  state.counters["cpu_us/exchange"] = per_exchange_us;
  state.counters["cpu_us/25_exchanges"] = wait_floor_us;
}
BENCHMARK(BM_WaitForEachAnswerFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond);

long one_unit_rss_kib = 0;
std::map<int, double> pty_cpu_us;  // by N, for the TCP figures beside them
double one_unit_cpu_us = 0;

void BM_HostLoop(benchmark::State& state) {
  raise_file_limit();
  const int n = static_cast<int>(state.range(0));
  // Enough unit-rounds in the difference for the figure to settle.
  constexpr int kFewRounds = 3;
  const int more_rounds = std::max(20, 4000 / n);
  const auto [few, many] = run_short_and_long(state, n, kFewRounds, more_rounds, LineSpeed{});
  const double unit_rounds = static_cast<double>(n) * more_rounds;
  const double cpu_us = (many.cpu_s - few.cpu_s) / unit_rounds * 1e6;
  const double wall_us = (many.wall_s - few.wall_s) / more_rounds * 1e6;
  if (n == 1) {
    one_unit_rss_kib = many.peak_rss_kib;
    one_unit_cpu_us = cpu_us;
  }
  state.counters["cpu_us/unit_round"] = cpu_us;
  pty_cpu_us[n] = cpu_us;
  // Against the floor of the same run: one unit sleeps for each answer.
  const double floor_us = n == 1 ? wait_floor_us : pty_floor_us;
  if (floor_us > 0) state.counters["vs_floor"] = cpu_us / floor_us;
  state.counters["wall_ms/round_of_all"] = wall_us / 1e3;
  state.counters["peak_rss_KiB"] = static_cast<double>(many.peak_rss_kib);
  if (n > 1 && one_unit_rss_kib > 0) {
    state.counters["KiB/added_unit"] =
        static_cast<double>(many.peak_rss_kib - one_unit_rss_kib) / (n - 1);
    state.counters["cpu_vs_1_unit"] = cpu_us / one_unit_cpu_us;
  }
}
BENCHMARK(BM_HostLoop)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same host with its units behind serial device servers' raw TCP
// ports on the loopback address, beside the pseudo-terminal figure of the
// same N.
void BM_HostLoopTcp(benchmark::State& state) {
  raise_file_limit();
  const int n = static_cast<int>(state.range(0));
  constexpr int kFewRounds = 3;
  const int more_rounds = std::max(20, 4000 / n);
  const auto [few, many] =
      run_short_and_long(state, n, kFewRounds, more_rounds, LineSpeed{.tcp = true});
  const double cpu_us = (many.cpu_s - few.cpu_s) / (static_cast<double>(n) * more_rounds) * 1e6;
  state.counters["cpu_us/unit_round"] = cpu_us;
  state.counters["wall_ms/round_of_all"] = (many.wall_s - few.wall_s) / more_rounds * 1e3;
  if (const auto pty = pty_cpu_us.find(n); pty != pty_cpu_us.end())
    state.counters["vs_pty"] = cpu_us / pty->second;
}
BENCHMARK(BM_HostLoopTcp)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The host publishing every unit to an MQTT broker (Debian's mosquitto,
// started here on a free loopback port) against the same host without:
// the CPU a unit-round costs with MQTT on and off.
void BM_HostLoopMqtt(benchmark::State& state) {
  if (!fs::exists("/usr/sbin/mosquitto")) {
    state.SkipWithError("Debian's mosquitto is not installed");
    return;
  }
  raise_file_limit();
  const int n = static_cast<int>(state.range(0));
  const int port = ryv::testing::free_loopback_port();
  const ryv::testing::ScratchDir dir("ryv-bench-broker");
  std::ofstream(dir.path() / "mosquitto.conf")
      << "listener " << port << " 127.0.0.1\nallow_anonymous true\nuser root\n";
  ryv::testing::ChildProcess broker(
      {"/usr/sbin/mosquitto", "-c", (dir.path() / "mosquitto.conf").string()});
  if (!ryv::testing::accepts(port, std::chrono::seconds(10))) {
    state.SkipWithError("the broker did not start");
    return;
  }
  constexpr int kFewRounds = 3;
  const int more_rounds = std::max(20, 4000 / n);
  HostRun off_few, off_many, on_few, on_many;
  for (auto _ : state) {
    off_few = run_host(n, kFewRounds);
    off_many = run_host(n, kFewRounds + more_rounds);
    on_few = run_host(n, kFewRounds, {}, port);
    on_many = run_host(n, kFewRounds + more_rounds, {}, port);
    state.SetIterationTime(on_many.wall_s);
  }
  const double unit_rounds = static_cast<double>(n) * more_rounds;
  const double off_us = (off_many.cpu_s - off_few.cpu_s) / unit_rounds * 1e6;
  const double on_us = (on_many.cpu_s - on_few.cpu_s) / unit_rounds * 1e6;
  state.counters["cpu_us/unit_round_off"] = off_us;
  state.counters["cpu_us/unit_round_mqtt"] = on_us;
  state.counters["mqtt_vs_off"] = on_us / off_us;
  broker.send(SIGTERM);
  broker.wait(std::chrono::seconds(10));
}
BENCHMARK(BM_HostLoopMqtt)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A paced line, as the units of a site are: the simulators send each
// character when its time on a line of the given baud rate has come. What
// a host pays here is mostly waking up, so the yardstick is an ideal client
// of one unit measured in the same run: it writes each command and sleeps
// exactly once, until the answer is due (it knows each answer's size from
// a first round), then reads it whole. Per UPS-minute: the CPU time spent
// for one unit in a minute of polling back to back.
std::map<int, double> ideal_ms_per_ups_minute;  // by baud rate

// The client's rounds run in a process of its own, as the host's do, while
// this one's thread serves the simulated unit: a wake-up into another
// process than the simulator's switches address space, which a client
// thread beside the simulator would not pay, and the host always does.
void BM_IdealClientPaced(benchmark::State& state) {
  const LineSpeed line{static_cast<int>(state.range(0))};
  RoundClient client(line);
  client.round(false);  // learns the answers' sizes
  const int rounds = line.baud >= 38400 ? 10 : 4;
  struct Figures {
    double cpu_ns = 0, wall_s = 0;
    long wakes = 0;
  } figures;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      ::close(out[0]);
      client.wakes = 0;
      Figures child;
      const double cpu_start = thread_cpu_ns();
      const Clock::time_point start = Clock::now();
      for (int r = 0; r < rounds; ++r) client.round(true);
      child.cpu_ns = thread_cpu_ns() - cpu_start;
      child.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
      child.wakes = client.wakes;
      const bool written = ::write(out[1], &child, sizeof child) == sizeof child;
      ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    const bool read_whole = ::read(out[0], &figures, sizeof figures) == sizeof figures;
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("the ideal client failed");
    state.SetIterationTime(figures.wall_s);
  }
  const double per_minute = figures.cpu_ns / 1e6 / (figures.wall_s / 60);
  ideal_ms_per_ups_minute[line.baud] = per_minute;
  state.counters["cpu_ms/UPS_minute"] = per_minute;
  state.counters["wakes/answer"] =
      static_cast<double>(figures.wakes) / (static_cast<double>(rounds) * kAnswersPerRound);
  state.counters["round_ms"] = figures.wall_s / rounds * 1e3;
}
BENCHMARK(BM_IdealClientPaced)
    ->ArgName("baud")
    ->Arg(9600)
    ->Arg(115200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the kernel has counted of a running process and its descendants (a
// profiler in front of the host runs the host as its child), read from
// /proc at one moment.
struct ProcessSample {
  Clock::time_point at;
  double cpu_ns = 0;  // time on a CPU, summed over the threads alive
  long wakes = 0;     // voluntary context switches, summed over the threads
  long reads = 0;     // read system calls of every kind (syscr)
  bool io = true;     // false: /proc/PID/io could not be read
};

// Each thread's time on a CPU in nanoseconds is in its schedstat, where the
// kernel keeps scheduler statistics; without, utime + stime of the process,
// in clock ticks.
const bool kSchedstat = fs::exists("/proc/self/schedstat");

// The number after `key` at the start of a line of `file`; -1 without one.
long keyed_number(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

// The fields of /proc/PID/stat after the program's name, from the state on.
std::vector<std::string> stat_fields(const fs::path& proc) {
  const std::string stat = file_text(proc / "stat");
  const auto name_end = stat.rfind(')');
  std::vector<std::string> fields;
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(stat.substr(name_end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// `root` and every process below it.
std::vector<pid_t> with_descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = stat_fields(it->path());
    if (fields.size() > 1) children.emplace(std::stoi(fields[1]), std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [child, end] = children.equal_range(tree[i]); child != end; ++child)
      tree.push_back(child->second);
  return tree;
}

// The host program itself in the tree of `root`, which is a profiler's
// when RYV_BENCH_HOST_PREFIX is set; `root` when none runs it.
pid_t host_program(pid_t root) {
  std::error_code ec;
  for (const pid_t p : with_descendants(root))
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec), RYVHOST_PATH,
                       ec))
      return p;
  return root;
}

ProcessSample sample_process(pid_t pid) {
  ProcessSample s;
  s.at = Clock::now();
  for (const pid_t p : with_descendants(pid)) {
    const fs::path proc = fs::path("/proc") / std::to_string(p);
    std::error_code ec;
    for (auto task = fs::directory_iterator(proc / "task", ec);
         !ec && task != fs::directory_iterator(); task.increment(ec)) {
      // A thread that ended meanwhile counts nothing.
      double on_cpu_ns = 0;
      if (kSchedstat && std::ifstream(task->path() / "schedstat") >> on_cpu_ns)
        s.cpu_ns += on_cpu_ns;
      s.wakes += std::max(0L, keyed_number(task->path() / "status", "voluntary_ctxt_switches:"));
    }
    if (!kSchedstat) {
      // utime and stime are the 14th and 15th fields, the 12th and 13th
      // from the state on.
      const std::vector<std::string> fields = stat_fields(proc);
      if (fields.size() > 12)
        s.cpu_ns += (std::stod(fields[11]) + std::stod(fields[12])) * 1e9 /
                    static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    const long reads = keyed_number(proc / "io", "syscr:");
    if (reads < 0)
      s.io = false;
    else
      s.reads += reads;
  }
  return s;
}

// One run of the host sampled while it runs: once every unit has ended its
// first round, so that start-up and the round that learns the line are left
// out, and once each has ended `rounds` more.
struct SampledRun {
  ProcessSample first, last;
  double wall_s = 0;  // the whole run, start-up included
};

// The host's pid and the read end of its standard output; a host still
// running when this goes is killed.
struct RunningHost {
  pid_t pid = -1;
  int out = -1;
  ~RunningHost() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

SampledRun run_host_sampled(int n, int rounds, LineSpeed line, const Json::Value& scenario) {
  const ryv::testing::ScratchDir dir("ryv-bench");
  ServedUnits served(n, line, scenario);
  const fs::path config = dir.path() / "site.json";
  std::ofstream(config) << site_config(served.units(), dir.path(), line, 0);
  const fs::path errors = dir.path() / "stderr.txt";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  RunningHost host{.out = out[0]};
  const Clock::time_point start = Clock::now();
  try {
    // A round more than sampled: the host still polls at the second sample
    // and is stopped then.
    host.pid = spawn_host(config, rounds + 2, out[1], errors);
  } catch (...) {
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);

  // The host prints a line for each unit's round as it is stored:
  // "<date> <time> <unit> round <n>: <signals>". Reads them until every
  // unit has ended round `round` (0: to the end of the output); false at
  // the end of the output.
  std::map<std::string, long, std::less<>> last_round;  // by unit
  std::string pending;
  const auto read_rounds = [&](long round) {
    const auto reached = [&] {
      if (last_round.size() < static_cast<std::size_t>(n)) return false;
      return std::all_of(last_round.begin(), last_round.end(),
                         [round](const auto& unit) { return unit.second >= round; });
    };
    while (round == 0 || !reached()) {
      pollfd p{.fd = host.out, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, 60000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0)
        throw std::runtime_error("no round ended for a minute:\n" + file_text(errors));
      char buf[4096];
      const ssize_t got = ::read(host.out, buf, sizeof buf);
      if (got <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;
           pending.erase(0, nl + 1)) {
        const std::string_view text(pending.data(), nl);
        const auto at = text.find(" round ");
        if (at == std::string_view::npos || at == 0) continue;  // an alarm's line
        const auto name = text.rfind(' ', at - 1) + 1;
        last_round[std::string(text.substr(name, at - name))] =
            std::atol(pending.c_str() + at + std::string_view(" round ").size());
      }
    }
    return true;
  };
  SampledRun run;
  if (!read_rounds(1)) throw std::runtime_error("ryvhost ended early:\n" + file_text(errors));
  run.first = sample_process(host.pid);
  if (!read_rounds(1 + rounds))
    throw std::runtime_error("ryvhost ended early:\n" + file_text(errors));
  run.last = sample_process(host.pid);
  // The host, not a profiler in front of it, is stopped, as in service.
  ::kill(host_program(host.pid), SIGTERM);
  read_rounds(0);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  host.pid = -1;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ryvhost failed:\n" + file_text(errors));
  return run;
}

// ryvhost with N units on paced lines, polled back to back, sampled inside
// one run from /proc: at the end of every unit's first round and K rounds
// later. Per answer (N x K x 25): the host's wake-ups (voluntary context
// switches of every thread) and read system calls of any kind (the ports,
// the devices' pipe, SQLite); per UPS-minute: its CPU time, beside the
// ideal client's of the same baud rate. The third argument gives the units
// the scenario whose table entries are all distinct, where an answer the
// same as the one before never comes.
void BM_HostPaced(benchmark::State& state) {
  raise_file_limit();
  const LineSpeed line{static_cast<int>(state.range(0))};
  const int n = static_cast<int>(state.range(1));
  const char* scenario = state.range(2) != 0 ? "distinct" : "usual";
  // About 20 s between the samples.
  const int rounds = line.baud >= 38400 ? 50 : 5;
  SampledRun run;
  for (auto _ : state) {
    run = run_host_sampled(n, rounds, line, nxr_sim::builtin_scenario_json(scenario));
    state.SetIterationTime(run.wall_s);
  }
  const double wall_s = std::chrono::duration<double>(run.last.at - run.first.at).count();
  const double answers = static_cast<double>(n) * rounds * kAnswersPerRound;
  const double per_minute = (run.last.cpu_ns - run.first.cpu_ns) / 1e6 / (wall_s / 60) / n;
  state.counters["cpu_ms/UPS_minute"] = per_minute;
  state.counters["wakes/answer"] = static_cast<double>(run.last.wakes - run.first.wakes) / answers;
  if (run.first.io && run.last.io)
    state.counters["reads/answer"] =
        static_cast<double>(run.last.reads - run.first.reads) / answers;
  state.counters["round_ms"] = wall_s / rounds * 1e3;
  if (const auto ideal = ideal_ms_per_ups_minute.find(line.baud);
      ideal != ideal_ms_per_ups_minute.end() && ideal->second > 0)
    state.counters["vs_ideal"] = per_minute / ideal->second;
  state.SetLabel(std::string(scenario) + " entries, CPU from " +
                 (kSchedstat ? "schedstat" : "utime+stime"));
}
BENCHMARK(BM_HostPaced)
    ->ArgNames({"baud", "units", "distinct"})
    ->Args({9600, 1, 0})
    ->Args({9600, 1, 1})
    ->Args({9600, 8, 0})
    ->Args({115200, 1, 0})
    ->Args({115200, 8, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
