// The topics the host publishes under a prefix, and what the MQTT client
// library refuses in a topic, so that the configuration can be checked at
// start instead of a publish failing later.
//
//   PREFIX/availability        the host's
//   PREFIX/UNIT/LEAF           a unit's, LEAF one of kUnitTopicLeaves
//
// Threads: any; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ryvhost {

inline constexpr const char* kUnitTopicLeaves[] = {"availability", "state", "alarm"};

std::string host_availability_topic(const std::string& prefix);
std::string unit_topic(const std::string& prefix, const std::string& unit, const char* leaf);

// The longest topic MQTT allows, in bytes.
inline constexpr std::size_t kMaxTopicBytes = 65535;

// Why the library would refuse `topic` as a topic to publish on ("is 70013
// bytes long, ..."); nullopt when it takes it.
std::optional<std::string> topic_refusal(std::string_view topic);

}  // namespace ryvhost
