// One configured unit: its plug-in, its device, its services, and the
// schedule of its rounds.
//
// Every call into the device passes through guarded(), which the host's
// watchdog (if any) watches: an exception is reported on standard error
// with the unit's name, data id, the operation and the cause, the unit is
// marked failed, its port is closed, and it gets no further calls; the
// other units go on.
//
// Rounds start at the poll interval by absolute deadlines, so a slow round
// does not push the schedule back; a round still running when the next one
// is due is left to finish (the next starts as soon as it ends) unless the
// transport has nothing outstanding, in which case it has stalled and
// counts as failed. A port that does not open, or that hangs up, fails the
// round; it is opened again for the next one. A completed round that
// outlasts the poll interval is reported once, with its time (the rounds
// then run back to back), and so is the first round after that which fits
// in three quarters of it again.
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/core/call_watchdog.h"
#include "ryvhost/core/device_log.h"
#include "ryvhost/core/plugin_library.h"
#include "ryvhost/core/trace_writer.h"
#include "ryvhost/core/unit_services.h"
#include "ryvhost/core/wire_log_writer.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/model/unit_state.h"

class PMBusProtocol;

namespace ryvhost {

// What every unit shares. REQUIRES: everything outlives the units.
struct HostContext {
  HostLog& log;
  HistoryWriter& history;
  const std::vector<UnitObserver*>& observers;
  PluginCache& plugins;
  UnitServices::Options options;
  UnitServices::WallClock clock;
  TraceWriter* trace = nullptr;      // null: no trace
  WireLogFile* wire_log = nullptr;   // null: no wire log
  std::uint64_t round_limit = 0;     // rounds per unit; 0: no limit
  std::size_t finished_units = 0;    // units that will start no more rounds
  CallWatchdog* watchdog = nullptr;  // null: device calls are not watched
  DeviceLog* device_log = nullptr;   // null: devices write where the host does
};

class Unit : public Pollable, public SignalReader {
 public:
  // REQUIRES: `config` and `host` outlive the unit.
  Unit(const UnitConfig& config, HostContext& host);
  ~Unit() override;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Loads the plug-in, creates the device, initialises it (Init, the host
  // maps, InitSetting) and restores its last stored record. On failure the
  // unit is marked failed and reported; nothing is thrown.
  void start(Clock::time_point now);
  // Closes the port.
  void stop();

  const UnitState& state() const { return state_; }
  bool failed() const { return state_.failed; }
  // No more rounds will start: failed, or the round limit reached.
  bool finished() const;

  int fd() const override;
  void on_readable(Clock::time_point now, bool hung_up) override;
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

  SignalReading read(const std::string& name) override;

 private:
  // Whether a call may write lines of the device's: each that may is
  // followed by a take of the device log (a system call), which the
  // transport's own accessors, writing nothing, go without.
  enum class Writes { maybe, never };
  template <class F>
  bool guarded(const char* operation, F&& call, Writes writes = Writes::maybe);
  void fail(const char* operation, const std::string& cause);
  void configure();
  void restore();
  void begin_round(Clock::time_point now);
  void end_round(bool completed, Clock::time_point now);
  void after_call(Clock::time_point now);
  void lose_port(const std::string& why, Clock::time_point now);
  void count_if_finished();
  void check_round_time();
  // After the first completed round: a notice when the device's settings
  // had it evaluate no configurable rule.
  void tell_if_no_configurable_rules();

  const UnitConfig& config_;
  HostContext& host_;
  UnitState state_;
  UnitServices services_;
  std::unique_ptr<TracingServices> tracing_;
  std::unique_ptr<UnitWireLog> wire_log_;  // in front of tracing_, if any
  std::shared_ptr<PluginLibrary> library_;
  std::unique_ptr<RyvSPDevice> device_;  // destroyed before library_
  PMBusProtocol* transport_ = nullptr;   // the same object as device_

  bool port_open_ = false;
  int port_fd_ = -1;
  int input_fd_ = -1;  // port_fd_, or -1 while the transport reads at its own time
  std::optional<Clock::time_point> transport_deadline_;
  Clock::time_point next_round_at_{};
  bool overdue_ = false;  // the next round waits for the current one
  std::uint64_t rounds_started_ = 0;
  bool counted_finished_ = false;
  bool overrun_said_ = false;  // the log says rounds outlast the poll interval
};

}  // namespace ryvhost
