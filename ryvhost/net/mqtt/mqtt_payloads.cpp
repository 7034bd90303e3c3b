#include "ryvhost/net/mqtt/mqtt_payloads.h"

#include <cctype>
#include <memory>

#include <json/json.h>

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

// A gloss as an entity's name: Home Assistant shows it after the device's,
// as a sentence's start ("ups-1 Input voltage L1").
std::string entity_name(std::string_view gloss) {
  std::string name(gloss);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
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

std::vector<std::string> discovery_filters() {
  const std::string head = std::string(kDiscoveryPrefix) + "/";
  return {head + "sensor/+/+/config", head + "binary_sensor/+/+/config"};
}

std::string discovery_node(const std::string& client_id, const std::string& unit) {
  return id_part(client_id + "_" + unit);
}

std::vector<DiscoveryMessage> discovery_messages(const std::string& prefix,
                                                 const std::string& client_id,
                                                 const UnitState& unit) {
  std::vector<DiscoveryMessage> messages;
  const RecordCatalog* catalog = catalog_for(unit.device_type);
  if (catalog == nullptr) return messages;
  const std::string node = discovery_node(client_id, unit.name);
  Json::Value device;
  device["identifiers"].append(node);
  device["name"] = unit.name;
  device["model"] = unit.device_type;
  device["manufacturer"] = "ryvhost";
  device["sw_version"] = kVersion;
  Json::Value origin;
  origin["name"] = "ryvhost";
  origin["sw_version"] = kVersion;
  const std::string host_availability = host_availability_topic(prefix);
  const std::string unit_availability = unit_topic(prefix, unit.name, "availability");
  Json::Value availability(Json::arrayValue);
  availability.append(Json::Value(Json::objectValue));
  availability[0]["topic"] = host_availability;
  availability.append(Json::Value(Json::objectValue));
  availability[1]["topic"] = unit_availability;
  const std::string state = unit_topic(prefix, unit.name, "state");
  // The unique_id is what Home Assistant keeps its entities by: it stays
  // as it always was, so that no entity comes twice.
  const auto common = [&](Json::Value& v, const char* component, const std::string& object,
                          std::string_view name) {
    v["name"] = entity_name(name);
    v["unique_id"] = node + "_" + object;
    v["default_entity_id"] = std::string(component) + "." + node + "_" + object;
    v["state_topic"] = state;
    v["availability"] = availability;
    v["availability_mode"] = "all";
    v["device"] = device;
    v["origin"] = origin;
  };
  const auto topic = [&](const char* component, const std::string& object) {
    return std::string(kDiscoveryPrefix) + "/" + component + "/" + node + "/" + object + "/config";
  };
  for (const SignalInfo& s : catalog->signals) {
    const std::string object = id_part(std::string(s.name));
    Json::Value v;
    common(v, "sensor", object, s.gloss.empty() ? s.name : s.gloss);
    v["value_template"] = "{{ value_json.signals." + object + " }}";
    v["unit_of_measurement"] = std::string(s.unit);
    if (const char* device_class = device_class_of(s.unit)) v["device_class"] = device_class;
    v["state_class"] = "measurement";
    messages.push_back({topic("sensor", object), json_line(v)});
  }
  for (const StatusItem& item : catalog->status) {
    const std::string object = id_part(item.key);
    Json::Value v;
    common(v, "binary_sensor", object, item.gloss);
    v["value_template"] =
        std::string("{{ 'ON' if '") + item.key + "' in value_json.active_status else 'OFF' }}";
    v["payload_on"] = "ON";
    v["payload_off"] = "OFF";
    v["device_class"] = "problem";
    messages.push_back({topic("binary_sensor", object), json_line(v)});
  }
  // The link, read from the unit's availability topic: it is there from
  // the first connection, where the state waits for a completed round, and
  // the entity stays available (saying "disconnected") while the link is
  // down, for as long as the host is there.
  Json::Value link;
  common(link, "binary_sensor", kLinkObject, "Link");
  link["state_topic"] = unit_availability;
  link["availability"] = Json::Value(Json::arrayValue);
  link["availability"].append(Json::Value(Json::objectValue));
  link["availability"][0]["topic"] = host_availability;
  link.removeMember("availability_mode");
  link["payload_on"] = "online";
  link["payload_off"] = "offline";
  link["device_class"] = "connectivity";
  messages.push_back({topic("binary_sensor", kLinkObject), json_line(link)});
  return messages;
}

std::optional<std::string> announced_unit(const std::string& prefix, const std::string& client_id,
                                          const std::string& topic, const std::string& payload) {
  // homeassistant/COMPONENT/NODE/OBJECT/config
  std::vector<std::string> levels;
  for (std::size_t at = 0;;) {
    const std::size_t slash = topic.find('/', at);
    levels.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (levels.size() != 5 || levels[0] != kDiscoveryPrefix || levels[4] != "config")
    return std::nullopt;
  Json::Value v;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &v, nullptr) ||
      !v.isObject() || !v["state_topic"].isString())
    return std::nullopt;
  // PREFIX/UNIT/state or PREFIX/UNIT/availability, of a unit whose node the
  // topic names: this host's, as its discovery makes them.
  const std::string state_topic = v["state_topic"].asString();
  const std::string head = prefix + "/";
  if (state_topic.rfind(head, 0) != 0) return std::nullopt;
  const std::size_t end = state_topic.find('/', head.size());
  if (end == std::string::npos) return std::nullopt;
  const std::string unit = state_topic.substr(head.size(), end - head.size());
  const std::string leaf = state_topic.substr(end + 1);
  if (unit.empty() || (leaf != "state" && leaf != "availability")) return std::nullopt;
  if (discovery_node(client_id, unit) != levels[2]) return std::nullopt;
  return unit;
}

}  // namespace ryvhost
