// The host's state as a Prometheus scrape body (text format 0.0.4): the
// signals of fresh units, alarms, link and round state, exchange outcomes,
// round durations as a histogram, and the host's own counters and loop
// turn times.
//
// Rendering is a pure function of plain structs that the caller fills from
// its units, so it does no I/O and holds no state. Every family is declared
// (HELP and TYPE) even when it has no samples, and each family's samples come
// together, units in the order given.
//
// Threads: any; nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ryvhost {

struct UnitMetrics {
  std::string name;    // the label `unit`, any UTF-8
  bool fresh = false;  // false: none of its signals are exported
  // The signals of the last round by query name (in_va in_vb in_vc out_va
  // out_vb out_vc out_ia out_ib out_ic dc_v dc_v2); a missing one is left out,
  // and of a name given twice the first counts.
  std::vector<std::pair<std::string, float>> signals;
  struct Alarm {
    std::string key, alarm_id;
    unsigned instance;
    int level;
    bool active;
  };
  // Every status rule of the unit, active or not, plus any other active
  // alarm; each (key, alarm_id, instance, level) once.
  std::vector<Alarm> alarms;
  bool link_up = false;
  std::optional<double> last_round_unix;  // Unix seconds of the last completed round
  std::uint64_t rounds_completed = 0, rounds_abandoned = 0;
  // Exchange outcomes since start by the label `result` ("accepted",
  // "timed_out", "refused_bad_frame", ...), each result once.
  std::vector<std::pair<std::string, std::uint64_t>> exchanges;
  // Round durations: cumulative counts by bucket upper bound in seconds,
  // ascending and without +Inf (whose count is round_duration_count), as
  // observe_round_duration keeps them. Empty with no count: the buckets of
  // round_duration_bounds() at zero.
  std::vector<std::pair<double, std::uint64_t>> round_duration_buckets;
  std::uint64_t round_duration_count = 0;
  double round_duration_sum = 0;
};

struct HostMetrics {
  std::string version;
  std::uint64_t history_write_errors = 0;
  // The loop's turn times: cumulative counts by upper bound in seconds,
  // ascending and without +Inf (whose count is loop_turn_count).
  std::vector<std::pair<double, std::uint64_t>> loop_turn_buckets;
  std::uint64_t loop_turn_count = 0;
  double loop_turn_sum = 0;
  // Messages the MQTT client library refused to publish since start; none
  // without MQTT (the family is declared without a sample).
  std::optional<std::uint64_t> mqtt_refused_publishes;
};

// The whole scrape body, every line ending in '\n'.
std::string prometheus_text(const std::vector<UnitMetrics>& units, const HostMetrics& host);

// The bucket bounds for round durations in seconds, ascending.
std::span<const double> round_duration_bounds();

// Counts one round of `seconds` into the unit's histogram, laying out the
// buckets on round_duration_bounds() when it has none yet.
void observe_round_duration(UnitMetrics& unit, double seconds);

}  // namespace ryvhost
