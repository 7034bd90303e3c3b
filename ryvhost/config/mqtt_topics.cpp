#include "ryvhost/config/mqtt_topics.h"

#include <mosquitto.h>

#include "ryvhost/base/text_format.h"

namespace ryvhost {

std::string host_availability_topic(const std::string& prefix) { return prefix + "/availability"; }

std::string unit_topic(const std::string& prefix, const std::string& unit, const char* leaf) {
  return prefix + "/" + unit + "/" + leaf;
}

// The library's own checks decide; the host's text check names the
// character when they refuse one.
std::optional<std::string> topic_refusal(std::string_view topic) {
  if (topic.size() > kMaxTopicBytes)
    return "is " + std::to_string(topic.size()) + " bytes long, more than the " +
           std::to_string(kMaxTopicBytes) + " of an MQTT topic";
  if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS)
    return std::string("holds a wildcard, + or #");
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    const auto fault = text_fault(topic);
    return "holds " + (fault ? fault->what + ", at byte " + std::to_string(fault->offset)
                             : std::string("what the MQTT library does not take as UTF-8"));
  }
  return std::nullopt;
}

}  // namespace ryvhost
