// The alarm table: raise on false -> true, clear on true -> false, nothing
// on repeats, one state per (signal key, alarm id, instance).
#include "ryvhost/model/alarm_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ryvhost::AlarmEvent;
using ryvhost::AlarmReport;
using ryvhost::AlarmTable;

struct Step {
  const char* key;
  const char* id;
  unsigned short instance;
  bool condition;
  const char* expected;  // "raise", "clear" or "" for no event
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::size_t active_after;
};

TEST(AlarmTable, RaisesAndClearsOnlyOnEdges) {
  const Case cases[] = {
      {"a false report of an unknown alarm is nothing", {{"K", "A", 1, false, ""}}, 0},
      {"repeats of true raise once",
       {{"K", "A", 1, true, "raise"}, {"K", "A", 1, true, ""}, {"K", "A", 1, true, ""}},
       1},
      {"true then false clears once",
       {{"K", "A", 1, true, "raise"}, {"K", "A", 1, false, "clear"}, {"K", "A", 1, false, ""}},
       0},
      {"raised again after a clear",
       {{"K", "A", 1, true, "raise"}, {"K", "A", 1, false, "clear"}, {"K", "A", 1, true, "raise"}},
       1},
      {"instances of one alarm id keep their own states",
       {{"K1", "A", 1, true, "raise"},
        {"K2", "A", 2, true, "raise"},
        {"K1", "A", 1, false, "clear"},
        {"K2", "A", 2, true, ""}},
       1},
      {"the same key with another alarm id or instance is another alarm",
       {{"K", "A", 1, true, "raise"},
        {"K", "B", 1, false, ""},
        {"K", "A", 2, false, ""},
        {"K", "A", 1, true, ""}},
       1},
  };
  for (const Case& c : cases) {
    AlarmTable table;
    std::int64_t now = 1000;
    for (const Step& s : c.steps) {
      const auto event = table.report({.signal_key = s.key,
                                       .alarm_id = s.id,
                                       .instance = s.instance,
                                       .level = 2,
                                       .first_text = "first",
                                       .second_text = "second",
                                       .condition = s.condition},
                                      ++now);
      EXPECT_EQ(event ? ryvhost::to_string(event->kind) : "", std::string(s.expected))
          << c.name << " at " << s.key << "/" << s.id << "/" << s.instance;
    }
    EXPECT_EQ(table.active_count(), c.active_after) << c.name;
    EXPECT_EQ(table.active().size(), c.active_after) << c.name;
  }
}

TEST(AlarmTable, EventsCarryTheReportsTimeLevelAndTexts) {
  AlarmTable table;
  auto raised =
      table.report({"NXR_2", "2A2417001", 1, 1, "输出电源中断告警", "主路电压异常", true}, 50);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->time, 50);
  EXPECT_EQ(raised->level, 1);
  EXPECT_EQ(raised->first_text, "输出电源中断告警");
  EXPECT_EQ(raised->second_text, "主路电压异常");
  auto cleared = table.report({"NXR_2", "2A2417001", 1, 3, "a", "b", false}, 60);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->kind, AlarmEvent::Kind::clear);
  EXPECT_EQ(cleared->time, 60);
  EXPECT_EQ(cleared->level, 3);
  EXPECT_EQ(cleared->second_text, "b");
}

TEST(AlarmTable, ARestoredAlarmIsActiveWithoutAnEvent) {
  AlarmTable table;
  table.restore({.kind = AlarmEvent::Kind::raise,
                 .time = 7,
                 .signal_key = "K",
                 .alarm_id = "A",
                 .instance = 1,
                 .level = 1,
                 .first_text = "x",
                 .second_text = "y"});
  EXPECT_EQ(table.active_count(), 1U);
  EXPECT_FALSE(table.report({"K", "A", 1, 1, "x", "y", true}, 8));
  const auto cleared = table.report({"K", "A", 1, 1, "x", "y", false}, 9);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->kind, AlarmEvent::Kind::clear);
  EXPECT_EQ(table.active_count(), 0U);
}

TEST(AlarmTable, AnActiveAlarmsTextsChangeWithoutAnEventAndOnlyWhileItIsActive) {
  AlarmTable table;
  const AlarmReport old_cause{"K", "A", 1, 2, "link lost", "refused", true};
  const AlarmReport new_cause{"K", "A", 1, 5, "link lost", "timed out", true};
  EXPECT_FALSE(table.update_texts(new_cause)) << "an alarm never reported";
  EXPECT_TRUE(table.active().empty());

  ASSERT_TRUE(table.report(old_cause, 10));
  EXPECT_TRUE(table.update_texts(new_cause));
  EXPECT_FALSE(table.update_texts(new_cause)) << "the same texts again";
  EXPECT_FALSE(table.report(new_cause, 11)) << "still active: no event";
  const std::vector<AlarmEvent> active = table.active();
  ASSERT_EQ(active.size(), 1U);
  EXPECT_EQ(active[0].second_text, "timed out");
  EXPECT_EQ(active[0].time, 10) << "raised when it was raised";
  EXPECT_EQ(active[0].level, 2);
  EXPECT_FALSE(table.update_texts({"K", "A", 2, 2, "link lost", "other", true}))
      << "another instance";

  ASSERT_TRUE(table.report({"K", "A", 1, 2, "link lost", "back", false}, 12));
  EXPECT_FALSE(table.update_texts(new_cause)) << "cleared";
  EXPECT_EQ(table.active_count(), 0U);
  const auto raised = table.report(old_cause, 13);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->second_text, "refused");
  EXPECT_EQ(table.active().at(0).second_text, "refused");
}

}  // namespace
