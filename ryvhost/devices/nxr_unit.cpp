// The NXR unit as the host knows it; see nxr_unit.h.
#include "ryvhost/devices/nxr_unit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/pmbus_protocol.h"
#include "nxr/nxr_data.h"
#include "nxr/nxr_tables.h"
#include "sim/nxr_sim.h"

namespace ryvhost {
namespace {

using ryv::jsonread::Field;
using ryv::jsonread::FieldError;
using ryv::jsonread::member_path;

// What a unit's "simulator" member and its transport settings make of the
// simulator.
struct SimulatorSetup {
  nxr_sim::Scenario scenario;
  nxr_sim::Options options;
  bool tcp = false;  // a TCP port of the loopback address; else a pseudo-terminal
};

nxr_sim::Scenario simulator_scenario(const Field& sim, const std::filesystem::path& base_dir) {
  if (sim.has("scenario") && sim.has("scenario_file"))
    sim.fail("takes \"scenario\" or \"scenario_file\", not both");
  if (sim.has("scenario_file")) {
    const Field file = sim["scenario_file"];
    const std::filesystem::path path(file.text());
    try {
      return nxr_sim::load_scenario((path.is_absolute() ? path : base_dir / path).string());
    } catch (const nxr_sim::ScenarioError& e) {
      file.fail(e.what());
    }
  }
  if (!sim.has("scenario")) return nxr_sim::parse_scenario(nxr_sim::default_scenario_json());
  const Field scenario = sim["scenario"];
  if (!scenario.value().isString()) return nxr_sim::read_scenario(scenario);
  try {
    return nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(scenario.text()));
  } catch (const nxr_sim::ScenarioError& e) {
    scenario.fail(e.what());
  }
}

SimulatorSetup read_simulator(const UnitConfig& unit, const std::filesystem::path& base_dir) {
  const Field sim(*unit.simulator, member_path(unit.path, "simulator"));
  sim.only({"scenario", "scenario_file", "pace", "baud", "fault_rate", "seed", "line"});
  SimulatorSetup setup{.scenario = simulator_scenario(sim, base_dir)};

  // The site configuration has checked the transport by its own rules; the
  // simulator answers at its address and version, and at its port's speed
  // unless "baud" says otherwise.
  const Field transport = Field(unit.settings, member_path(unit.path, "settings"))["transport"];
  if (!transport.value().isNull()) transport.expect_object();
  const Field port = transport["port"];
  if (!port.value().isNull()) port.expect_object();
  const PMBusProtocol::Settings defaults;
  nxr_sim::Options& options = setup.options;
  options.address = static_cast<std::uint8_t>(
      transport.has("address") ? transport["address"].integer(0, 255) : defaults.address);
  options.version = static_cast<std::uint8_t>(
      transport.has("version") ? transport["version"].integer(0, 255) : defaults.version);
  options.parity = port.has("parity") && port["parity"].text() != "none";
  const Field baud = sim.has("baud") ? sim["baud"] : port["baud"];
  if (!baud.value().isNull())
    options.baud = static_cast<int>(baud.integer(nxr_sim::kMinBaud, nxr_sim::kMaxBaud));
  if (sim.has("pace")) options.pace = sim["pace"].boolean();
  if (sim.has("fault_rate")) options.fault_rate = sim["fault_rate"].number(0, 1);
  if (sim.has("seed"))
    options.seed = static_cast<std::uint32_t>(
        sim["seed"].integer(0, std::numeric_limits<std::uint32_t>::max()));
  try {
    nxr_sim::check(options);
  } catch (const std::invalid_argument& e) {
    sim.fail(e.what());
  }
  setup.tcp = sim.has("line") && sim["line"].choice({"pty", "tcp"}) == 1;
  return setup;
}

class SimulatedNxrLine : public Pollable {
 public:
  SimulatedNxrLine(UnitConfig& unit, const std::filesystem::path& base_dir, HostLog& log);
  SimulatedNxrLine(const SimulatedNxrLine&) = delete;
  SimulatedNxrLine& operator=(const SimulatedNxrLine&) = delete;
  ~SimulatedNxrLine() override;

  int fd() const override;
  void on_readable(Clock::time_point now, bool hung_up) override;
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

 private:
  template <class F>
  void guarded(F&& call);

  std::string unit_name_;
  HostLog& log_;
  void listen_on_loopback();

  std::optional<nxr_sim::PtyPair> pty_;  // unless it serves TCP
  int listener_ = -1, client_ = -1;
  std::string port_path_;  // when it serves TCP
  std::unique_ptr<nxr_sim::Simulator> sim_;
  bool failed_ = false;
};

SimulatedNxrLine::SimulatedNxrLine(UnitConfig& unit, const std::filesystem::path& base_dir,
                                   HostLog& log)
    : unit_name_(unit.name), log_(log) {
  SimulatorSetup setup;
  try {
    setup = read_simulator(unit, base_dir);
  } catch (const FieldError& e) {
    throw ConfigError(e.path(), e.why());
  }
  sim_ = std::make_unique<nxr_sim::Simulator>(std::move(setup.scenario), setup.options);
  Json::Value& port = unit.settings["transport"]["port"];
  if (setup.tcp) {
    listen_on_loopback();
    port["device"] = port_path_;
    return;
  }
  pty_.emplace();
  sim_->attach(pty_->master(), pty_->master());
  port["device"] = pty_->slave_path();
}

// A raw TCP port of the loopback address, as a serial device server's, at
// a port the kernel picks.
void SimulatedNxrLine::listen_on_loopback() {
  std::string ready, error;
  listener_ = nxr_sim::listen_tcp("tcp:0", ready, error);
  if (listener_ < 0) throw std::runtime_error("simulator TCP port: " + error);
  port_path_ = "tcp://" + ready.substr(std::string("tcp:").size());
}

SimulatedNxrLine::~SimulatedNxrLine() {
  if (sim_ != nullptr) sim_->attach(-1, -1);
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

template <class F>
void SimulatedNxrLine::guarded(F&& call) {
  if (failed_) return;
  try {
    call();
  } catch (const std::exception& e) {
    failed_ = true;
    sim_->attach(-1, -1);
    log_.line(Priority::error, "the simulator of " + unit_name_ + " stopped: " + e.what());
  }
}

int SimulatedNxrLine::fd() const {
  if (failed_) return -1;
  return listener_ >= 0 && client_ < 0 ? listener_ : sim_->fd();
}

void SimulatedNxrLine::on_readable(Clock::time_point /*now*/, bool /*hung_up*/) {
  guarded([&] {
    if (listener_ >= 0 && client_ < 0) {
      client_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client_ >= 0) sim_->attach(client_, client_);
      return;
    }
    if (sim_->on_readable()) return;
    if (listener_ < 0) throw std::runtime_error("its pseudo-terminal closed");
    // The unit's connection went: the next one is taken.
    sim_->attach(-1, -1);
    ::close(client_);
    client_ = -1;
  });
}

std::optional<Clock::time_point> SimulatedNxrLine::deadline() const {
  return failed_ ? std::nullopt : sim_->next_deadline();
}

void SimulatedNxrLine::on_deadline(Clock::time_point now) {
  guarded([&] { sim_->on_timer(now); });
}

}  // namespace

const RecordCatalog& nxr_record_catalog() {
  static constexpr RecordCatalog kCatalog{"nxr", sizeof(NXR_Data_t), kNxrSignals, kNxrStatusRules,
                                          offsetof(NXR_Data_t, round_stamp)};
  return kCatalog;
}

const NutMapping& nxr_nut_mapping() {
  using S = NutVariableRow::Source;
  // The second DC bus has no standard NUT name; it goes under NUT's prefix
  // for names that are not (yet) standard.
  static constexpr NutVariableRow kRows[] = {
      {"input.phases", S::text, "3", "Input phases"},
      {"input.voltage", S::signal, "in_va", "Input voltage (phase L1)"},
      {"input.L1-N.voltage", S::signal, "in_va", "Input voltage, phase L1 to neutral"},
      {"input.L2-N.voltage", S::signal, "in_vb", "Input voltage, phase L2 to neutral"},
      {"input.L3-N.voltage", S::signal, "in_vc", "Input voltage, phase L3 to neutral"},
      {"output.phases", S::text, "3", "Output phases"},
      {"output.voltage", S::signal, "out_va", "Output voltage (phase L1)"},
      {"output.L1-N.voltage", S::signal, "out_va", "Output voltage, phase L1 to neutral"},
      {"output.L2-N.voltage", S::signal, "out_vb", "Output voltage, phase L2 to neutral"},
      {"output.L3-N.voltage", S::signal, "out_vc", "Output voltage, phase L3 to neutral"},
      {"output.current", S::signal, "out_ia", "Output current (phase L1)"},
      {"output.L1.current", S::signal, "out_ia", "Output current, phase L1"},
      {"output.L2.current", S::signal, "out_ib", "Output current, phase L2"},
      {"output.L3.current", S::signal, "out_ic", "Output current, phase L3"},
      {"battery.voltage", S::signal, "dc_v", "Battery voltage (DC bus 1)"},
      {"experimental.battery.2.voltage", S::signal, "dc_v2", "Battery voltage (DC bus 2)"},
  };
  // "NXR_2": mains voltage abnormal; "NXR_6": battery group 1 below its
  // lower limit (the shutdown point).
  static constexpr NutMapping kMapping{"nxr", kRows, "NXR_2", "NXR_6"};
  return kMapping;
}

std::unique_ptr<Pollable> open_simulated_nxr_line(UnitConfig& unit,
                                                  const std::filesystem::path& base_dir,
                                                  HostLog& log) {
  return std::make_unique<SimulatedNxrLine>(unit, base_dir, log);
}

}  // namespace ryvhost
