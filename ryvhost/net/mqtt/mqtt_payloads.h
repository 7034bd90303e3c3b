// What the host publishes to an MQTT broker, as topics and JSON payloads:
// a unit's state after each round, an alarm event, the availability texts
// and the discovery messages a Home Assistant instance reads.
//
//   PREFIX/availability        "online" / "offline" (retained; the last will)
//   PREFIX/UNIT/availability   "online" while the unit's link is up (retained)
//   PREFIX/UNIT/state          the last completed round (retained)
//   PREFIX/UNIT/alarm          one message per raise and clear (QoS 1)
//   homeassistant/sensor/NODE/SIGNAL/config, .../binary_sensor/NODE/KEY/config
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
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
// One sensor per signal and one binary sensor per status rule of the
// unit's device type, grouped as one device.
std::vector<DiscoveryMessage> discovery_messages(const std::string& prefix,
                                                 const std::string& client_id,
                                                 const UnitState& unit);

}  // namespace ryvhost
