// One raise or clear of an alarm: what the alarm table decides, the history
// stores and the screens show. Plain data, apart from the database, so that
// the parts that only pass events on do not pull in SQLite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ryvhost {

struct AlarmEvent {
  enum class Kind { raise, clear };
  Kind kind = Kind::raise;
  std::int64_t time = 0;  // Unix seconds
  std::string signal_key;
  std::string alarm_id;
  unsigned short instance = 0;
  int level = 0;
  std::string first_text;
  std::string second_text;
};

// The host's own alarm for a unit that stopped answering.
inline constexpr std::string_view kLinkAlarmKey = "ryvhost.link";
inline constexpr std::string_view kLinkAlarmId = "HOST-LINK";
inline constexpr unsigned short kLinkAlarmInstance = 1;
inline constexpr int kLinkAlarmLevel = 1;

// An event as the history keeps it.
struct StoredAlarmEvent {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string unit;  // empty when the unit is not known to the database
  AlarmEvent event;
  std::string device_type;  // of the unit, empty when not known
};

// "raise" or "clear", as the history stores it and the reports print it.
inline const char* to_string(AlarmEvent::Kind kind) {
  return kind == AlarmEvent::Kind::raise ? "raise" : "clear";
}

}  // namespace ryvhost
