// What the host publishes to an MQTT broker, as topics and JSON payloads:
// a unit's state after each round, an alarm event, the availability texts
// and the discovery messages a Home Assistant instance reads.
//
//   PREFIX/availability        "online" / "offline" (retained; the last will)
//   PREFIX/UNIT/availability   "online" while the unit's link is up (retained)
//   PREFIX/UNIT/state          the last completed round (retained)
//   PREFIX/UNIT/alarm          one message per raise and clear (QoS 1)
//   homeassistant/sensor/NODE/SIGNAL/config, .../binary_sensor/NODE/KEY/config,
//   .../binary_sensor/NODE/link/config
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ryvhost/config/mqtt_topics.h"
#include "ryvhost/model/alarm_event.h"
#include "ryvhost/model/unit_state.h"
#include "ryvhost/net/live_units.h"

namespace ryvhost {

// {"time": RFC 3339, "time_unix", "link", "link_problem" (while down),
//  "power_state", "signals": {name: value}, "units": {name: unit},
//  "active_status": [keys]}
std::string state_payload(const UnitState& unit, const std::vector<LiveSignal>& signals,
                          const char* power_state);
// The alarm event object of alarm_words.h.
std::string alarm_payload(const StoredAlarmEvent& event);

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};
// Where Home Assistant reads discovery messages, and the filters that
// match every sensor's and binary sensor's there.
inline constexpr const char* kDiscoveryPrefix = "homeassistant";
std::vector<std::string> discovery_filters();
// The object of the unit's link (connectivity) binary sensor.
inline constexpr const char* kLinkObject = "link";
// The NODE of a unit's discovery topics.
std::string discovery_node(const std::string& client_id, const std::string& unit);
// One sensor per signal, one binary sensor per status rule of the unit's
// device type and one for its link, grouped as one device, each named by
// its English gloss.
std::vector<DiscoveryMessage> discovery_messages(const std::string& prefix,
                                                 const std::string& client_id,
                                                 const UnitState& unit);
// The unit a discovery message read from the broker announces, if it is
// one this host's discovery_messages() would make for some unit (its
// NODE and its state topic under `prefix`); nullopt for any other
// message, a payload that is not JSON included.
std::optional<std::string> announced_unit(const std::string& prefix, const std::string& client_id,
                                          const std::string& topic, const std::string& payload);

}  // namespace ryvhost
