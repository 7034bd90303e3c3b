// nxr-sim: a simulated NXR UPS on a pseudo-terminal, on standard input and
// output or on a TCP port; or, with --replay, a recorded one played back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "line/telnet_codec.h"
#include "line/wire_trace.h"
#include "sim/nxr_sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: poll() returns at once
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Sets O_NONBLOCK and gives back the flags to restore on exit (they belong
// to the open file, which the shell may share); -1 on failure.
int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return flags;
}

// Removes `link` if it still points at `target` (another run may have taken it).
void remove_link_if_ours(const std::string& link, const std::string& target) {
  char points_at[4096];
  const ssize_t n = readlink(link.c_str(), points_at, sizeof points_at);
  if (n > 0 && std::string(points_at, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

// "N:KIND" -> answer N gets fault KIND.
std::string add_fault_at(const std::string& text, nxr_sim::Options& options) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return "expected ANSWER:KIND, got \"" + text + "\"";
  unsigned long answer = 0;
  try {
    std::size_t used = 0;
    answer = std::stoul(text.substr(0, colon), &used);
    if (used != colon || answer == 0) throw std::invalid_argument("");
  } catch (const std::exception&) {
    return "answer number in \"" + text + "\" must be 1 or more";
  }
  const auto fault = nxr_sim::parse_fault(text.substr(colon + 1));
  if (!fault) return "unknown fault kind in \"" + text + "\"";
  options.fault_at[answer] = *fault;
  return {};
}

std::string fault_kinds() {
  std::string names;
  for (nxr_sim::Fault fault : nxr_sim::kAllFaults)
    names += std::string(names.empty() ? "" : ", ") + nxr_sim::fault_name(fault);
  return names;
}

}  // namespace

namespace {

// Writes all of `bytes` to the non-blocking `fd`, waiting for room up to a
// second at a time; false when the far end is gone.
bool write_all(int fd, const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      n -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&room, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A Telnet client of the simulator (--listen rfc2217:...): the simulator
// speaks on one end of a socket pair, and this carries the other end's
// bytes to and from the client, IAC doubled and undone, the client's
// commands answered.
struct TelnetBridge {
  explicit TelnetBridge(int client_fd) : client(client_fd) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
      pair[0] = pair[1] = -1;
  }
  ~TelnetBridge() {
    for (const int fd : pair)
      if (fd >= 0) close(fd);
  }
  TelnetBridge(const TelnetBridge&) = delete;
  TelnetBridge& operator=(const TelnetBridge&) = delete;

  // From the client to the simulator; false when the client is gone.
  bool from_client() {
    unsigned char bytes[512];
    const ssize_t n = recv(client, bytes, sizeof bytes, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    data.clear();
    decoder.push(bytes, static_cast<std::size_t>(n), data);
    const auto replies = decoder.take_replies();
    return write_all(client, replies.data(), replies.size()) &&
           write_all(pair[1], data.data(), data.size());
  }
  // From the simulator to the client; false when the client is gone.
  bool to_client() {
    unsigned char bytes[512];
    const ssize_t n = recv(pair[1], bytes, sizeof bytes, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    data.clear();
    ryv::telnet::escape(bytes, static_cast<std::size_t>(n), data);
    return write_all(client, data.data(), data.size());
  }

  int client;
  int pair[2] = {-1, -1};  // [0] the simulator's, [1] this bridge's
  ryv::telnet::TelnetDecoder decoder{ryv::telnet::TelnetDecoder::Role::kServer};
  std::vector<unsigned char> data;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "nxr-sim: a simulated NXR UPS. It answers the UPS commands (CID1 0x2A: 0x41, 0x43, 0x44, "
      "0xE1 and 0xE2 with an index) from a scenario, with faults on demand or at a rate.\n"
      "By default it serves a new pseudo-terminal and prints the terminal's path on standard "
      "output; point the driver's \"transport\".\"port\".\"device\" setting at it. Stop it with "
      "Ctrl-C."};
  nxr_sim::Options options;
  bool stdio = false;
  bool print_scenario = false;
  bool no_pace = false;
  bool trace = false;
  std::string scenario_path, link_path, listen_spec, parity = "none";
  std::vector<std::string> fault_at;
  std::vector<std::string> rate_faults;
  int address = options.address, version = options.version;

  app.add_flag("--stdio", stdio, "Serve standard input and output instead of a pseudo-terminal");
  app.add_option("--listen", listen_spec,
                 "Serve TCP instead of a pseudo-terminal, one client at a time, as a serial "
                 "device server does: tcp:PORT (raw TCP) or rfc2217:PORT (Telnet with the COM "
                 "port option) on the loopback address, or tcp:HOST:PORT, rfc2217:HOST:PORT; "
                 "PORT 0 picks a free one. Prints tcp:ADDRESS:PORT (or rfc2217:...) when ready")
      ->option_text("tcp|rfc2217:[HOST:]PORT");
  app.add_option("--link", link_path,
                 "Also make PATH a symbolic link to the pseudo-terminal (removed on exit)")
      ->option_text("PATH");
  auto* scenario_file =
      app.add_option("--scenario", scenario_path, "Scenario JSON file instead of a built-in one")
          ->check(CLI::ExistingFile);
  std::string builtin = nxr_sim::builtin_scenarios().front().name;
  std::vector<std::string> builtin_names;
  std::string builtin_help = "The built-in scenario to answer from (default " + builtin + "):";
  for (const nxr_sim::BuiltinScenario& s : nxr_sim::builtin_scenarios()) {
    builtin_names.emplace_back(s.name);
    builtin_help += std::string("\n") + s.name + ": " + s.description;
  }
  app.add_option("--builtin", builtin, builtin_help)
      ->option_text("NAME")
      ->check(CLI::IsMember(builtin_names))
      ->excludes(scenario_file);
  app.add_flag("--print-scenario", print_scenario,
               "Print the built-in scenario (--builtin) as JSON, a start for your own, and exit");
  app.add_option("--address", address, "Address (ADR) it answers to")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--protocol-version", version, "Protocol version byte (VER) it expects and sends")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--baud", options.baud, "Line speed in bit/s, for pacing")
      ->check(CLI::Range(nxr_sim::kMinBaud, nxr_sim::kMaxBaud))
      ->capture_default_str();
  app.add_option("--parity", parity, "Parity bit of the line, for pacing: none, odd or even")
      ->check(CLI::IsMember({"none", "odd", "even"}))
      ->capture_default_str();
  app.add_flag("--no-pace", no_pace, "Send as fast as the link takes it, not at the baud rate");
  app.add_option("--size-43", options.size_43, "Payload bytes of the 0x43 answer: 25, 27 or 29")
      ->check(CLI::IsMember({25, 27, 29}))
      ->capture_default_str();
  app.add_option("--size-44", options.size_44, "Payload bytes of the 0x44 answer: 92 to 100")
      ->check(CLI::Range(92, 100))
      ->capture_default_str();
  app.add_option("--fault-at", fault_at,
                 "ANSWER:KIND - answer number ANSWER (from 1) carries fault KIND; repeatable. "
                 "Kinds: " +
                     fault_kinds());
  app.add_option("--fault-rate", options.fault_rate,
                 "Chance (0 to 1) that an answer carries a fault")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--faults", rate_faults, "Kinds drawn at --fault-rate (default: all)")
      ->delimiter(',');
  app.add_option("--seed", options.seed, "Seed of the fault and noise choices")
      ->capture_default_str();
  app.add_option("--delay-ms", options.delay_ms, "Delay of a 'delayed' answer")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
  app.add_option("--late-ms", options.late_ms,
                 "Delay of a 'late' answer (just past the host's answer time-out)")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
  app.add_option("--duplicate-gap-ms", options.duplicate_gap_ms,
                 "Pause between a 'duplicate' answer and its copy")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str();
  app.add_option("--slow-byte-ms", options.slow_byte_ms,
                 "Time between bytes of a 'slow-bytes' answer")
      ->check(CLI::Range(0, 600000))
      ->capture_default_str();
  app.add_option("--slow-bytes", options.slow_bytes,
                 "How many bytes of a 'slow-bytes' answer go slowly")
      ->check(CLI::Range(1, 4113))
      ->capture_default_str();
  app.add_option("--trickle-ms", options.trickle_ms,
                 "Time between the characters of a 'trickle' answer (inside the gap time-out)")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str();
  app.add_option("--trickle-chars", options.trickle_chars,
                 "How many characters of a 'trickle' answer trickle after its header")
      ->check(CLI::Range(0, 4113))
      ->capture_default_str();
  app.add_flag("--trace", trace, "Print every frame received and sent on standard error");
  std::string replay_path, replay_unit, timing = "as-recorded";
  std::optional<std::chrono::microseconds> max_gap;
  auto* replay =
      app.add_option("--replay", replay_path,
                     "Answer as the UPS recorded in FILE (ryvhost run --wire-log) did, instead "
                     "of from a scenario: each command with the recorded answer to it")
          ->option_text("FILE");
  app.add_option("--unit", replay_unit,
                 "The unit of the recording to play (needed when it holds several)")
      ->needs(replay);
  app.add_option("--timing", timing,
                 "as-recorded: the recorded gaps, delays and silences; fast: everything at once")
      ->check(CLI::IsMember({"as-recorded", "fast"}))
      ->needs(replay)
      ->capture_default_str();
  app.add_option_function<std::string>(
         "--max-gap",
         [&max_gap](const std::string& text) {
           max_gap = nxr_sim::parse_duration(text);
           if (!max_gap)
             throw CLI::ValidationError("--max-gap", "\"" + text +
                                                         "\" is not a duration: give 500ms, 30s, "
                                                         "5min, 2h, 1d or seconds");
         },
         "With --replay: cut every recorded gap longer than DURATION to it (500ms, 30s, 5min, "
         "2h, 1d)")
      ->option_text("DURATION")
      ->needs(replay);
  for (const char* scenario_option :
       {"--scenario", "--builtin", "--fault-at", "--fault-rate", "--faults"})
    replay->excludes(app.get_option(scenario_option));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // --help is no error; a usage mistake is 2
  }

  if (print_scenario) {
    std::cout << nxr_sim::scenario_text(nxr_sim::builtin_scenario_json(builtin));
    return 0;
  }
  options.address = static_cast<std::uint8_t>(address);
  options.version = static_cast<std::uint8_t>(version);
  options.parity = parity != "none";
  // A recording holds the line's pace in its times.
  options.pace = !no_pace && replay_path.empty();
  for (const std::string& text : fault_at) {
    if (const std::string error = add_fault_at(text, options); !error.empty()) {
      std::cerr << "nxr-sim: --fault-at: " << error << '\n';
      return 2;
    }
  }
  for (const std::string& name : rate_faults) {
    const auto fault = nxr_sim::parse_fault(name);
    if (!fault || *fault == nxr_sim::Fault::kNone) {
      std::cerr << "nxr-sim: --faults: unknown fault kind \"" << name
                << "\" (kinds: " << fault_kinds() << ")\n";
      return 2;
    }
    options.rate_faults.push_back(*fault);
  }

  std::unique_ptr<nxr_sim::Simulator> sim;
  try {
    nxr_sim::Scenario scenario =
        scenario_path.empty() ? nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(builtin))
                              : nxr_sim::load_scenario(scenario_path);
    sim = std::make_unique<nxr_sim::Simulator>(std::move(scenario), options);
  } catch (const std::exception& e) {
    std::cerr << "nxr-sim: " << (scenario_path.empty() ? "" : scenario_path + ": ") << e.what()
              << '\n';
    return 2;
  }
  if (!replay_path.empty()) {
    try {
      sim->set_replay(nxr_sim::Replay::load(replay_path, replay_unit),
                      {.as_recorded = timing == "as-recorded", .max_gap = max_gap},
                      [](const std::string& note) { std::cerr << "nxr-sim: " << note << '\n'; });
    } catch (const nxr_sim::ReplayError& e) {
      std::cerr << "nxr-sim: --replay " << replay_path << ": " << e.what() << '\n';
      return 2;
    }
  }
  if (trace)
    sim->set_trace(
        [](char direction, const unsigned char* bytes, std::size_t n, const std::string& result) {
          std::cerr << ryv::format_wire_frame(direction, bytes, n, result) << '\n';
        });

  if (!listen_spec.empty() && (stdio || !link_path.empty())) {
    std::cerr << "nxr-sim: --listen serves TCP: not with --stdio or --link\n";
    return 2;
  }

  catch_stop_signals();
  std::unique_ptr<nxr_sim::PtyPair> pty;
  int listener = -1, client = -1;
  const bool telnet = listen_spec.rfind("rfc2217:", 0) == 0;
  std::unique_ptr<TelnetBridge> bridge;  // with --listen rfc2217:, while a client is there
  bool link_made = false;
  int stdin_flags = -1, stdout_flags = -1;
  if (!listen_spec.empty()) {
    std::string error, ready;
    listener = nxr_sim::listen_tcp(listen_spec, ready, error);
    if (listener < 0) {
      std::cerr << "nxr-sim: --listen " << listen_spec << ": " << error << '\n';
      return listen_spec.rfind("tcp:", 0) == 0 || telnet ? 1 : 2;
    }
    std::cout << ready << std::endl;  // the readiness line
  } else if (stdio) {
    stdin_flags = set_nonblocking(STDIN_FILENO);
    stdout_flags = set_nonblocking(STDOUT_FILENO);
    if (stdin_flags < 0 || stdout_flags < 0) {
      std::cerr << "nxr-sim: standard input or output: " << std::strerror(errno) << '\n';
      return 1;
    }
    sim->attach(STDIN_FILENO, STDOUT_FILENO);
  } else {
    try {
      pty = std::make_unique<nxr_sim::PtyPair>();
    } catch (const std::exception& e) {
      std::cerr << "nxr-sim: " << e.what() << '\n';
      return 1;
    }
    if (!link_path.empty()) {
      // Only a link (one left by an earlier run) is replaced, never a file.
      struct stat st {};
      if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          std::cerr << "nxr-sim: --link " << link_path << ": exists and is not a symbolic link\n";
          return 1;
        }
        unlink(link_path.c_str());
      }
      if (symlink(pty->slave_path().c_str(), link_path.c_str()) != 0) {
        std::cerr << "nxr-sim: --link " << link_path << ": " << std::strerror(errno) << '\n';
        return 1;
      }
      link_made = true;
    }
    sim->attach(pty->master(), pty->master());
    std::cout << pty->slave_path() << std::endl;  // the readiness line
  }

  int status = 0;
  bool input_open = true;
  while (g_stop == 0) {
    int timeout_ms = -1;
    if (const auto due = sim->next_deadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - nxr_sim::Clock::now());
      timeout_ms = static_cast<int>(std::max<long>(0, wait.count()));
    } else if (!input_open) {
      break;  // standard input ended and everything is sent
    }
    const bool waiting_for_client = listener >= 0 && client < 0;
    pollfd fds[3] = {{.fd = waiting_for_client ? listener
                            : input_open       ? sim->fd()
                                               : -1,
                      .events = POLLIN,
                      .revents = 0},
                     {.fd = bridge ? bridge->client : -1, .events = POLLIN, .revents = 0},
                     {.fd = bridge ? bridge->pair[1] : -1, .events = POLLIN, .revents = 0}};
    const int ready = poll(fds, 3, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      std::cerr << "nxr-sim: poll: " << std::strerror(errno) << '\n';
      status = 1;
      break;
    }
    bool client_gone = false;
    if (ready > 0 && waiting_for_client) {
      client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0 && telnet) {
        bridge = std::make_unique<TelnetBridge>(client);
        sim->attach(bridge->pair[0], bridge->pair[0]);
      } else if (client >= 0) {
        sim->attach(client, client);
      }
    } else if (ready > 0) {
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) input_open = sim->on_readable();
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !bridge->from_client())
        client_gone = true;
      if ((fds[2].revents & POLLIN) != 0 && !bridge->to_client()) client_gone = true;
    }
    if ((!input_open || client_gone) && client >= 0) {
      // The client went: the next one may come.
      sim->attach(-1, -1);
      bridge.reset();
      ::close(client);
      client = -1;
      input_open = true;
    }
    sim->on_timer(nxr_sim::Clock::now());
  }
  const auto& c = sim->counters();
  std::cerr << "nxr-sim: " << c.commands << " commands, " << c.answers << " answers, " << c.faults
            << " faults, " << c.bad_commands << " broken commands, " << c.rounds << " rounds";
  if (!replay_path.empty()) std::cerr << ", " << c.unrecorded << " not in the recording";
  std::cerr << '\n';
  if (link_made) remove_link_if_ours(link_path, pty->slave_path());
  bridge.reset();
  if (client >= 0) ::close(client);
  if (listener >= 0) ::close(listener);
  if (stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, stdin_flags);
  if (stdout_flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, stdout_flags);
  return status;
}
