// The NXR unit as the host knows it; see nxr_unit.h.
#include "ryvhost/devices/nxr_unit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "nxr/nxr_data.h"
#include "nxr/nxr_tables.h"
#include "sim/nxr_sim.h"

namespace ryvhost {
namespace {

const Json::Value& member_or_null(const Json::Value& object, const char* name) {
  static const Json::Value null;
  return object.isObject() && object.isMember(name) ? object[name] : null;
}

int int_or(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }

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
  const std::string where = "unit \"" + unit.name + "\": simulator: ";
  const Json::Value& config = *unit.simulator;
  for (const std::string& name : config.getMemberNames())
    if (name != "scenario" && name != "scenario_file" && name != "pace" && name != "baud" &&
        name != "fault_rate" && name != "seed" && name != "line")
      throw ConfigError(where + "unknown member \"" + name + "\"");

  nxr_sim::Scenario scenario;
  try {
    if (config.isMember("scenario_file")) {
      if (!config["scenario_file"].isString())
        throw ConfigError(where + "scenario_file: must be a text");
      const std::filesystem::path file(config["scenario_file"].asString());
      scenario = nxr_sim::load_scenario((file.is_absolute() ? file : base_dir / file).string());
    } else if (!config.isMember("scenario")) {
      scenario = nxr_sim::parse_scenario(nxr_sim::default_scenario_json());
    } else if (config["scenario"].isString()) {
      scenario =
          nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(config["scenario"].asString()));
    } else {
      scenario = nxr_sim::parse_scenario(config["scenario"]);
    }
  } catch (const nxr_sim::ScenarioError& e) {
    throw ConfigError(where + e.what());
  }

  if (unit.settings.isMember("transport") && !unit.settings["transport"].isObject())
    throw ConfigError("unit \"" + unit.name + "\": settings.transport: must be an object");
  Json::Value& transport = unit.settings["transport"];
  if (transport.isMember("port") && !transport["port"].isObject())
    throw ConfigError("unit \"" + unit.name + "\": settings.transport.port: must be an object");
  const Json::Value& port = member_or_null(transport, "port");

  nxr_sim::Options options;
  options.address = static_cast<std::uint8_t>(int_or(member_or_null(transport, "address"), 1));
  options.version = static_cast<std::uint8_t>(int_or(member_or_null(transport, "version"), 0x20));
  options.baud = int_or(member_or_null(config, "baud"), int_or(member_or_null(port, "baud"), 9600));
  const Json::Value& parity = member_or_null(port, "parity");
  options.parity = parity.isString() && parity.asString() != "none";
  const Json::Value& pace = member_or_null(config, "pace");
  if (!pace.isNull() && !pace.isBool()) throw ConfigError(where + "pace: must be true or false");
  options.pace = pace.isNull() || pace.asBool();
  const Json::Value& rate = member_or_null(config, "fault_rate");
  if (!rate.isNull() && !rate.isNumeric())
    throw ConfigError(where + "fault_rate: must be a number");
  options.fault_rate = rate.isNull() ? 0.0 : rate.asDouble();
  const Json::Value& seed = member_or_null(config, "seed");
  if (!seed.isNull() && !seed.isUInt()) throw ConfigError(where + "seed: must be a whole number");
  options.seed = seed.isNull() ? 1U : seed.asUInt();
  try {
    nxr_sim::check(options);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(where + e.what());
  }

  const Json::Value& line = member_or_null(config, "line");
  if (!line.isNull() &&
      !(line.isString() && (line.asString() == "pty" || line.asString() == "tcp")))
    throw ConfigError(where + "line: must be \"pty\" or \"tcp\"");

  sim_ = std::make_unique<nxr_sim::Simulator>(std::move(scenario), options);
  if (line.isString() && line.asString() == "tcp") {
    listen_on_loopback();
    transport["port"]["device"] = port_path_;
    return;
  }
  pty_.emplace();
  sim_->attach(pty_->master(), pty_->master());
  transport["port"]["device"] = pty_->slave_path();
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
