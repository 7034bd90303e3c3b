#include "ryvhost/model/alarm_words.h"

#include <gtest/gtest.h>

#include "ryvhost/model/alarm_event.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {
namespace {

AlarmEvent event(std::string key, std::string alarm_id, std::string second_text = {}) {
  return {.kind = AlarmEvent::Kind::raise,
          .time = 1700000000,
          .signal_key = std::move(key),
          .alarm_id = std::move(alarm_id),
          .instance = 1,
          .level = 1,
          .first_text = "240",
          .second_text = std::move(second_text)};
}

TEST(AlarmWords, EveryKindOfAlarmHasAnEnglishName) {
  const struct {
    std::string device_type;
    AlarmEvent alarm;
    std::string name;
  } cases[] = {
      {"nxr", event("NXR_2", "2A2417001"), "mains voltage abnormal"},
      {"nxr", event("NXR_39", "2A2420801"), "battery group 2 contactor fault"},
      // A limit rule is keyed by its signal, and its alarm id's suffix
      // names the limit: the clear, whose text is empty, reads as the raise.
      {"nxr", event("in_va", "2A2460001", "当前值240高于阈值:240"),
       "input voltage L1 above its upper limit"},
      {"nxr", event("in_va", "2A2460001"), "input voltage L1 above its upper limit"},
      {"nxr", event("out_vb", "2A2460002"), "output voltage L2 above its second upper limit"},
      {"nxr", event("dc_v2", "2A2460003", "当前值40低于阈值:42"),
       "DC bus 2 voltage below its lower limit"},
      {"nxr", event("dc_v", "2A2460004"), "DC bus 1 voltage below its second lower limit"},
      {"nxr", event("out_ia", "2A2460005"), "output current L1 beyond its limit"},
      {"nxr", event(std::string(kLinkAlarmKey), std::string(kLinkAlarmId)), "link lost"},
      // A comparison rule of a rule file: the host knows its id only.
      {"nxr", event("2A2450101", "2A2450101"), "configured alarm 2A2450101"},
      // A status key of a type the host cannot read.
      {"other", event("NXR_2", "2A2417001"), "configured alarm 2A2417001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alarm_name(c.device_type, c.alarm), c.name) << c.alarm.signal_key;
}

TEST(AlarmWords, ThePowerStateFollowsTheOnBatteryAndLowBatteryRules) {
  const auto report = [](UnitState& unit, const char* key, bool on, std::int64_t now = 0) {
    unit.alarms.report({.signal_key = key, .alarm_id = "x", .instance = 1, .condition = on}, now);
  };
  UnitState unit{.name = "ups-1", .device_type = "nxr"};
  EXPECT_STREQ(power_state_word(power_state(unit)), "on line");
  report(unit, "NXR_3", true, 50);  // a fault, but still on line
  EXPECT_STREQ(power_state_word(power_state(unit)), "on line");
  EXPECT_EQ(power_state_since(unit), std::nullopt);
  report(unit, "NXR_2", true, 100);
  EXPECT_STREQ(power_state_word(power_state(unit)), "on battery");
  EXPECT_EQ(power_state_since(unit), 100);
  report(unit, "NXR_6", true, 200);
  EXPECT_STREQ(power_state_word(power_state(unit)), "low battery");
  EXPECT_EQ(power_state_since(unit), 200);
  EXPECT_STREQ(power_state_word(power_state(unit, true)), "forced shutdown");
  report(unit, "NXR_6", false, 300);
  EXPECT_EQ(power_state_since(unit), 100) << "back on battery since the mains went";
  report(unit, "NXR_2", false, 400);
  EXPECT_STREQ(power_state_word(power_state(unit)), "on line");
  EXPECT_EQ(power_state_since(unit), std::nullopt);
  UnitState unknown{.name = "x", .device_type = "other"};
  report(unknown, "NXR_2", true);
  EXPECT_STREQ(power_state_word(power_state(unknown)), "on line");
  EXPECT_EQ(power_state_since(unknown), std::nullopt);
}

}  // namespace
}  // namespace ryvhost
