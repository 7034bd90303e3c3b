#include "ryvhost/net/live_units.h"

#include <algorithm>

#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"
#include "ryvhost/net/metrics_text.h"

namespace ryvhost {

bool data_fresh(const UnitState& unit, std::chrono::milliseconds poll_interval,
                Clock::time_point now) {
  if (unit.failed || unit.link != UnitState::Link::up || unit.last_completed == Clock::time_point{})
    return false;
  const Clock::duration round = unit.last_round_took;
  const Clock::duration interval = std::max<Clock::duration>(poll_interval, round);
  return now - unit.last_completed <= 2 * interval + round;
}

void LiveUnits::attach(const UnitState& unit, std::chrono::milliseconds poll_interval) {
  entries_.push_back({&unit, poll_interval, {}, {}, 0});
  entries_.back().duration_counts.assign(round_duration_bounds().size() + 1, 0);
}

const char* LiveUnits::power_state_word_of(const UnitState& unit) const {
  return power_state_word(power_state(unit, forced_shutdown_ && forced_shutdown_(unit.name)));
}

const LiveUnits::Entry* LiveUnits::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.unit->name == name) return &e;
  return nullptr;
}

void LiveUnits::on_round(const UnitState& unit, SignalReader& signals) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.unit == &unit; });
  if (it == entries_.end()) return;
  Entry& e = *it;
  e.signals.clear();
  if (const RecordCatalog* catalog = catalog_for(unit.device_type))
    for (const SignalInfo& s : catalog->signals) {
      const SignalReading r = signals.read(std::string(s.name));
      if (r.ok) e.signals.push_back({s.name, s.unit, r.value});
    }
  const double took = std::chrono::duration<double>(unit.last_round_took).count();
  const auto bounds = round_duration_bounds();
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), took) - bounds.begin();
  ++e.duration_counts[static_cast<std::size_t>(bucket)];
  e.duration_sum += took;
}

}  // namespace ryvhost
