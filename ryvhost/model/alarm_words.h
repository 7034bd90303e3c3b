// How the host words an alarm and a unit's power for people and programs:
// the English name of every alarm, the power state word, and an alarm
// event as the one JSON object that the JSON API, `ryvhost alarms`, MQTT
// and the hooks' environment all give.
//
// An event:
//   {"id" (when stored), "unit", "event": "raised"|"cleared",
//    "time": RFC 3339 with offset, "time_unix", "key", "name", "alarm_id",
//    "instance", "level", "first_text", "second_text"}
// A hook sees each member as RYV_ and its name in capitals (RYV_TIME,
// RYV_TIME_UNIX, RYV_NAME, ...).
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "ryvhost/model/alarm_event.h"

namespace ryvhost {

struct UnitState;
struct StoredAlarmEvent;

// "mains voltage abnormal" for a status rule, "input voltage L1 above its
// upper limit" for a limit rule on a signal, "link lost" for the host's
// own, and "configured alarm ID" for a rule the host cannot read.
std::string alarm_name(std::string_view device_type, const AlarmEvent& alarm);

// "NXR_2 2A2417001/1 level 1": the codes that tell one alarm from another,
// as the screen, the line output and `ryvhost alarms` print them.
std::string alarm_codes(const AlarmEvent& alarm);

// What NUT's ups.status says as OL, OB, OB LB and FSD.
enum class PowerState { on_line, on_battery, low_battery, forced_shutdown };
// From the unit's active alarms, by its type's on-battery and low-battery
// rules; a type without them is always on line.
PowerState power_state(const UnitState& unit, bool forced_shutdown = false);
// When the unit's power state began: the raise of the alarm that makes it
// (of several instances, the first); none while on line.
std::optional<std::int64_t> power_state_since(const UnitState& unit);
// "on line", "on battery", "low battery", "forced shutdown".
const char* power_state_word(PowerState state);

// "raised" or "cleared".
const char* event_word(AlarmEvent::Kind kind);

// The event object above; `id` is the event's row in the history, when it
// has one.
Json::Value alarm_event_json(const std::string& unit, std::string_view device_type,
                             const AlarmEvent& event, std::optional<std::int64_t> id = {});
Json::Value alarm_event_json(const StoredAlarmEvent& stored);
// An active alarm: the same members without "event", "time" and "id",
// with "since" and "since_unix" for when it was raised.
Json::Value active_alarm_json(const std::string& unit, std::string_view device_type,
                              const AlarmEvent& alarm);

}  // namespace ryvhost
