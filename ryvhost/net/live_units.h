// What the host's HTTP side shows of the units while they run: per unit
// its signals as the device answered them at the end of the last completed
// round, how long its rounds take (a histogram), and whether its data are
// fresh.
//
// Fresh means: the unit's link is up, a round completed in this run, and
// the last one is no older than two poll intervals plus that round's time
// (the interval counting as at least the round's time, for rounds that run
// back to back). The NUT server judges by the same rule.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/model/unit_state.h"
#include "ryvhost/net/metrics_text.h"

namespace ryvhost {

bool data_fresh(const UnitState& unit, std::chrono::milliseconds poll_interval,
                Clock::time_point now);

struct LiveSignal {
  std::string_view name;
  std::string_view unit;  // "V", "A"
  float value;
};

class LiveUnits : public UnitObserver {
 public:
  struct Entry {
    const UnitState* unit;
    std::chrono::milliseconds poll_interval;
    std::vector<LiveSignal> signals;  // of the last completed round, in the catalog's order
    // Round durations: counts per bound of round_duration_bounds(), not
    // cumulative, the last for longer ones.
    std::vector<std::uint64_t> duration_counts;
    double duration_sum = 0;  // seconds
  };

  // REQUIRES: `unit` outlives this; called for every unit before the loop runs.
  void attach(const UnitState& unit, std::chrono::milliseconds poll_interval);
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view name) const;
  bool fresh(const Entry& e, Clock::time_point now) const {
    return data_fresh(*e.unit, e.poll_interval, now);
  }
  // Where a NUT primary's order to shut a unit down (FSD) is latched, while
  // the NUT server runs; empty: no such order.
  void take_forced_shutdowns_from(std::function<bool(std::string_view unit)> latched) {
    forced_shutdown_ = std::move(latched);
  }
  // The unit's power state word, FSD included.
  const char* power_state_word_of(const UnitState& unit) const;
  // Figures of an outlet's own for the host's metrics (the MQTT
  // publisher's refusals): `fill` sets its members of the host's metrics.
  // REQUIRES: what `fill` reads outlives every read of the metrics.
  void add_host_figures(std::function<void(HostMetrics&)> fill) {
    host_figures_.push_back(std::move(fill));
  }
  void fill_host_figures(HostMetrics& host) const {
    for (const auto& fill : host_figures_) fill(host);
  }

  void on_round(const UnitState& unit, SignalReader& signals) override;

 private:
  std::vector<Entry> entries_;
  std::function<bool(std::string_view)> forced_shutdown_;
  std::vector<std::function<void(HostMetrics&)>> host_figures_;
};

}  // namespace ryvhost
