#include "ryvhost/net/mqtt/mqtt_payloads.h"

#include "ryvhost/base/text_format.h"
#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"
#include "ryvhost/ryvhost.h"

namespace ryvhost {
namespace {

// A topic level or identifier of letters, digits, '_' and '-' only, as
// Home Assistant takes them.
std::string id_part(const std::string& text) {
  std::string id;
  for (unsigned char c : text)
    id += (std::isalnum(c) != 0 || c == '-' || c == '_') ? static_cast<char>(c) : '_';
  return id;
}

const char* device_class_of(std::string_view unit) {
  if (unit == "V") return "voltage";
  if (unit == "A") return "current";
  return nullptr;
}

}  // namespace

std::string state_payload(const UnitState& unit, const std::vector<LiveSignal>& signals,
                          const char* power_state) {
  Json::Value v;
  v["time"] = rfc3339_text(unit.last_round_time);
  v["time_unix"] = Json::Int64{unit.last_round_time};
  v["link"] = unit.link == UnitState::Link::up ? "up" : "down";
  if (unit.link == UnitState::Link::down) v["link_problem"] = unit.link_problem;
  v["power_state"] = power_state;
  v["signals"] = Json::objectValue;
  v["units"] = Json::objectValue;
  for (const LiveSignal& s : signals) {
    v["signals"][std::string(s.name)] = float_json(s.value);
    v["units"][std::string(s.name)] = std::string(s.unit);
  }
  v["active_status"] = Json::arrayValue;
  if (const RecordCatalog* catalog = catalog_for(unit.device_type)) {
    const std::vector<AlarmEvent> active = unit.alarms.active();
    for (const StatusItem& item : catalog->status)
      for (const AlarmEvent& a : active)
        if (a.signal_key == item.key) {
          v["active_status"].append(item.key);
          break;
        }
  }
  return json_line(v);
}

std::string alarm_payload(const StoredAlarmEvent& stored) {
  return json_line(alarm_event_json(stored));
}

std::vector<DiscoveryMessage> discovery_messages(const std::string& prefix,
                                                 const std::string& client_id,
                                                 const UnitState& unit) {
  std::vector<DiscoveryMessage> messages;
  const RecordCatalog* catalog = catalog_for(unit.device_type);
  if (catalog == nullptr) return messages;
  const std::string node = id_part(client_id + "_" + unit.name);
  Json::Value device;
  device["identifiers"].append(node);
  device["name"] = unit.name;
  device["model"] = unit.device_type;
  device["manufacturer"] = "ryvhost";
  device["sw_version"] = kVersion;
  Json::Value availability(Json::arrayValue);
  availability.append(Json::Value(Json::objectValue));
  availability[0]["topic"] = host_availability_topic(prefix);
  availability.append(Json::Value(Json::objectValue));
  availability[1]["topic"] = unit_topic(prefix, unit.name, "availability");
  const std::string state = unit_topic(prefix, unit.name, "state");
  const auto common = [&](Json::Value& v, const std::string& object, const std::string& name) {
    v["name"] = name;
    v["unique_id"] = node + "_" + object;
    v["object_id"] = node + "_" + object;
    v["state_topic"] = state;
    v["availability"] = availability;
    v["availability_mode"] = "all";
    v["device"] = device;
  };
  for (const SignalInfo& s : catalog->signals) {
    const std::string object = id_part(std::string(s.name));
    Json::Value v;
    common(v, object, std::string(s.name));
    v["value_template"] = "{{ value_json.signals." + object + " }}";
    v["unit_of_measurement"] = std::string(s.unit);
    if (const char* device_class = device_class_of(s.unit)) v["device_class"] = device_class;
    v["state_class"] = "measurement";
    messages.push_back({"homeassistant/sensor/" + node + "/" + object + "/config", json_line(v)});
  }
  for (const StatusItem& item : catalog->status) {
    const std::string object = id_part(item.key);
    Json::Value v;
    common(v, object, std::string(item.gloss));
    v["value_template"] =
        std::string("{{ 'ON' if '") + item.key + "' in value_json.active_status else 'OFF' }}";
    v["payload_on"] = "ON";
    v["payload_off"] = "OFF";
    v["device_class"] = "problem";
    messages.push_back(
        {"homeassistant/binary_sensor/" + node + "/" + object + "/config", json_line(v)});
  }
  return messages;
}

}  // namespace ryvhost
