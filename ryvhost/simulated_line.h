// The built-in simulator of a unit whose configuration has a "simulator"
// member: a simulated UPS serving a pseudo-terminal, driven by the host's
// own loop. The unit's port is pointed at the pseudo-terminal.
//
// One of the two places where the host knows the NXR unit (the other is
// record_catalog): the simulator it embeds is the NXR one (sim/).
//
// "simulator" members, all optional:
//   "scenario"       the scenario itself (the simulator's JSON form)   [built-in]
//   "scenario_file"  a scenario file, relative to the configuration
//   "pace"           send no faster than "baud" allows              [true]
//   "baud"           the simulated line's speed  [the unit's transport baud, 9600]
//   "fault_rate"     chance of a fault on an answer, 0 to 1          [0]
//   "seed"           of the fault draws                              [1]
//
// Threads: the host thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ryvhost/event_loop.h"
#include "ryvhost/host_log.h"
#include "ryvhost/site_config.h"
#include "sim/nxr_sim.h"

namespace ryvhost {

class SimulatedLine : public Pollable {
 public:
  // Sets up the simulator and the pseudo-terminal and points the unit's
  // transport port at it. Throws ConfigError for a bad "simulator" member,
  // std::system_error when no pseudo-terminal is to be had.
  SimulatedLine(UnitConfig& unit, const std::filesystem::path& base_dir, HostLog& log);
  ~SimulatedLine() override;

  int fd() const override;
  void on_readable(Clock::time_point now, bool hung_up) override;
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

 private:
  template <class F>
  void guarded(F&& call);

  std::string unit_name_;
  HostLog& log_;
  nxr_sim::PtyPair pty_;
  std::unique_ptr<nxr_sim::Simulator> sim_;
  bool failed_ = false;
};

}  // namespace ryvhost
