// Telling systemd how the host is doing, when it runs as a service of
// Type=notify: READY=1 once every unit is set up, STATUS= with the units'
// link states (a link down with its cause) whenever one changes,
// WATCHDOG=1 from the loop at half the watchdog period, STOPPING=1 when the
// host shuts down.
//
// Outside systemd (no NOTIFY_SOCKET) it sends nothing and the loop never
// wakes for it. The watchdog is fed from the loop itself, so a loop held up
// (a device call that blocks) misses it and systemd restarts the host.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {

class ServiceNotify : public Pollable, public UnitObserver {
 public:
  // Takes the watchdog period from the environment (WATCHDOG_USEC).
  ServiceNotify();

  // REQUIRES: the units outlive this object's calls.
  void ready(std::vector<const UnitState*> units);
  void stopping();

  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override { return next_ping_; }
  void on_deadline(Clock::time_point now) override;

  void on_round(const UnitState& unit, SignalReader& signals) override;
  void on_changed(const UnitState& unit) override;

 private:
  void send_status();

  bool enabled_ = false;
  std::optional<Clock::duration> ping_every_;  // half the watchdog period
  std::optional<Clock::time_point> next_ping_;
  std::vector<const UnitState*> units_;
  std::string status_;  // as last sent
};

}  // namespace ryvhost
