#include "ryvhost/net/nut/nut_upses.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "ryvhost/model/decoded_record.h"
#include "ryvhost/net/live_units.h"
#include "ryvhost/ryvhost.h"

namespace ryvhost {
namespace {

// Longest text of ups.status ("OB LB ALARM FSD") and of ups.alarm.
constexpr std::size_t kStatusLength = 32;
constexpr std::size_t kAlarmLength = 1024;

nut::Variable text_variable(std::string_view name, std::string value, std::string_view description,
                            std::size_t max_length) {
  return {std::string(name), std::move(value), std::string(description), false, max_length};
}

// What every unit has, whatever its type, and what the site says of its
// device. The site's names never change while the host runs: each is as
// long as it may be.
void add_common(const UnitConfig* configured, std::vector<nut::Variable>& into) {
  into.push_back(text_variable("device.type", "ups", "Device type", 16));
  into.push_back(text_variable("driver.name", "ryvhost", "Driver name", 16));
  into.push_back(text_variable("driver.version", kVersion, "Driver version", 16));
  if (configured == nullptr) return;
  const auto add_named = [&](const char* name, const std::string& value, const char* description) {
    if (!value.empty()) into.push_back(text_variable(name, value, description, value.size()));
  };
  add_named("device.mfr", configured->manufacturer, "Device manufacturer");
  add_named("ups.mfr", configured->manufacturer, "UPS manufacturer");
  add_named("device.model", configured->model, "Device model");
  add_named("ups.model", configured->model, "UPS model");
}

// ups.status and ups.alarm from the unit's active status alarms.
void add_status(const UnitState& unit, const NutMapping* mapping,
                std::vector<nut::Variable>& into) {
  std::set<std::string_view> active;
  const std::vector<AlarmEvent> alarms = unit.alarms.active();
  for (const AlarmEvent& a : alarms) active.insert(a.signal_key);
  std::string glosses;
  bool any_status_alarm = false;
  if (const RecordCatalog* catalog = catalog_for(unit.device_type)) {
    for (const StatusItem& item : catalog->status) {
      if (active.count(item.key) == 0) continue;
      any_status_alarm = true;
      if (!glosses.empty()) glosses += ", ";
      glosses += item.gloss;
    }
  }
  const auto is_active = [&](std::string_view key) {
    return !key.empty() && active.count(key) != 0;
  };
  std::string status = mapping != nullptr && is_active(mapping->on_battery_key) ? "OB" : "OL";
  if (mapping != nullptr && is_active(mapping->low_battery_key)) status += " LB";
  if (any_status_alarm) status += " ALARM";
  into.push_back(text_variable("ups.status", std::move(status), "UPS status", kStatusLength));
  if (!glosses.empty())
    into.push_back(text_variable("ups.alarm", std::move(glosses), "UPS alarms", kAlarmLength));
}

}  // namespace

std::string nut_number_text(float value) {
  if (!std::isfinite(value)) return {};
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(text, end);
}

void NutUpses::attach_units(const std::vector<UnitConfig>& configured) {
  for (const LiveUnits::Entry& live : live_.entries()) {
    const UnitState& unit = *live.unit;
    const auto config = std::find_if(configured.begin(), configured.end(),
                                     [&](const UnitConfig& c) { return c.name == unit.name; });
    Entry entry{&live, config == configured.end() ? nullptr : &*config, {}};
    entry.ups.name = entry.configured ? entry.configured->name_for_nut() : unit.name;
    std::string type = unit.device_type.empty() ? std::string("unit") : unit.device_type;
    // The device names its type; a line end in it would break the reply.
    for (char& c : type)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    entry.ups.description = type + ", data id " + std::to_string(unit.data_id);
    take_values(entry, false);
    upses_.push_back(std::move(entry));
  }
}

const nut::Ups* NutUpses::of_unit(std::string_view unit_name) const {
  for (const Entry& e : upses_)
    if (e.live->unit->name == unit_name) return &e.ups;
  return nullptr;
}

const nut::Ups* NutUpses::find(std::string_view name) const {
  for (const Entry& e : upses_)
    if (e.ups.name == name) return &e.ups;
  return nullptr;
}

bool NutUpses::stale(const nut::Ups& ups) const {
  for (const Entry& e : upses_)
    if (&e.ups == &ups) return !data_fresh(*e.live->unit, e.live->poll_interval, now_());
  return true;
}

// Without values (before the first round) the signals are listed empty,
// which no one sees while the data are stale, so that their types and
// descriptions are there from the start.
void NutUpses::take_values(Entry& entry, bool with_values) {
  const UnitState& unit = *entry.live->unit;
  std::vector<nut::Variable>& vars = entry.ups.variables;
  vars.clear();
  add_common(entry.configured, vars);
  const NutMapping* mapping = nut_mapping_for(unit.device_type);
  add_status(unit, mapping, vars);
  if (mapping != nullptr) {
    for (const NutVariableRow& row : mapping->variables) {
      std::string value(row.value);
      if (row.source == NutVariableRow::Source::signal && with_values) {
        const auto& signals = entry.live->signals;
        const auto it = std::find_if(signals.begin(), signals.end(),
                                     [&](const LiveSignal& s) { return s.name == row.value; });
        value = it != signals.end() ? nut_number_text(it->value) : std::string();
        if (value.empty()) continue;  // the device did not answer it: not there this round
      }
      vars.push_back(
          {std::string(row.name), std::move(value), std::string(row.description), true, 0});
    }
  }
  std::sort(vars.begin(), vars.end(),
            [](const nut::Variable& a, const nut::Variable& b) { return a.name < b.name; });
}

void NutUpses::on_round(const UnitState& unit, SignalReader&) {
  for (Entry& e : upses_)
    if (e.live->unit == &unit) take_values(e, true);
}

}  // namespace ryvhost
