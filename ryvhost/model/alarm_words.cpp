#include "ryvhost/model/alarm_words.h"

#include "ryvhost/base/text_format.h"
#include "ryvhost/devices/device_types.h"
#include "ryvhost/model/alarm_event.h"
#include "ryvhost/model/decoded_record.h"
#include "ryvhost/model/unit_state.h"
#include "unidata/rule_text.h"

namespace ryvhost {
namespace {

void put_members(Json::Value& v, std::string_view device_type, const AlarmEvent& a) {
  v["key"] = a.signal_key;
  v["name"] = alarm_name(device_type, a);
  v["alarm_id"] = a.alarm_id;
  v["instance"] = a.instance;
  v["level"] = a.level;
  v["first_text"] = a.first_text;
  v["second_text"] = a.second_text;
}

}  // namespace

std::string alarm_name(std::string_view device_type, const AlarmEvent& alarm) {
  if (alarm.signal_key == kLinkAlarmKey) return "link lost";
  if (const RecordCatalog* catalog = catalog_for(device_type)) {
    for (const StatusItem& item : catalog->status)
      if (alarm.signal_key == item.key) return std::string(item.gloss);
    for (const SignalInfo& signal : catalog->signals) {
      if (alarm.signal_key != signal.name) continue;
      // The alarm id's suffix names the limit, for the clear as for the
      // raise (whose text alone says the side).
      for (const ryv::unidata::LimitRow& limit : ryv::unidata::kLimitRows)
        if (std::string_view(alarm.alarm_id).ends_with(limit.suffix))
          return std::string(signal.gloss) + ' ' + limit.gloss;
      return std::string(signal.gloss) + " beyond its limit";
    }
  }
  return "configured alarm " + alarm.alarm_id;
}

std::string alarm_codes(const AlarmEvent& alarm) {
  return alarm.signal_key + ' ' + alarm.alarm_id + '/' + std::to_string(alarm.instance) +
         " level " + std::to_string(alarm.level);
}

PowerState power_state(const UnitState& unit, bool forced_shutdown) {
  if (forced_shutdown) return PowerState::forced_shutdown;
  const NutMapping* mapping = nut_mapping_for(unit.device_type);
  if (mapping == nullptr) return PowerState::on_line;
  const auto active = [&](std::string_view key) {
    return !key.empty() && unit.alarms.is_active(key);
  };
  if (active(mapping->low_battery_key)) return PowerState::low_battery;
  if (active(mapping->on_battery_key)) return PowerState::on_battery;
  return PowerState::on_line;
}

std::optional<std::int64_t> power_state_since(const UnitState& unit) {
  const PowerState state = power_state(unit);
  if (state == PowerState::on_line) return std::nullopt;
  const NutMapping& mapping = *nut_mapping_for(unit.device_type);
  const std::string_view key =
      state == PowerState::low_battery ? mapping.low_battery_key : mapping.on_battery_key;
  std::optional<std::int64_t> first;
  for (const AlarmEvent& a : unit.alarms.active())
    if (a.signal_key == key && (!first || a.time < *first)) first = a.time;
  return first;
}

const char* power_state_word(PowerState state) {
  switch (state) {
    case PowerState::on_line:
      return "on line";
    case PowerState::on_battery:
      return "on battery";
    case PowerState::low_battery:
      return "low battery";
    case PowerState::forced_shutdown:
      return "forced shutdown";
  }
  return "on line";
}

const char* event_word(AlarmEvent::Kind kind) {
  return kind == AlarmEvent::Kind::raise ? "raised" : "cleared";
}

Json::Value alarm_event_json(const std::string& unit, std::string_view device_type,
                             const AlarmEvent& event, std::optional<std::int64_t> id) {
  Json::Value v(Json::objectValue);
  if (id) v["id"] = Json::Int64{*id};
  v["unit"] = unit;
  v["event"] = event_word(event.kind);
  v["time"] = rfc3339_text(event.time);
  v["time_unix"] = Json::Int64{event.time};
  put_members(v, device_type, event);
  return v;
}

Json::Value alarm_event_json(const StoredAlarmEvent& stored) {
  return alarm_event_json(stored.unit, stored.device_type, stored.event, stored.id);
}

Json::Value active_alarm_json(const std::string& unit, std::string_view device_type,
                              const AlarmEvent& alarm) {
  Json::Value v(Json::objectValue);
  v["unit"] = unit;
  put_members(v, device_type, alarm);
  v["since"] = rfc3339_text(alarm.time);
  v["since_unix"] = Json::Int64{alarm.time};
  return v;
}

}  // namespace ryvhost
