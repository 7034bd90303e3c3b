// Threshold overrides: alarm names and description prefixes (mode 3) and the
// four limit tables (mode 5) read from "thresholdSetting".
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_stdout.h"
#include "unidata/settings_test_device.h"

namespace {

using ryv::testing::CapturedStdout;
using ryv::testing::parse_json;
using ryv::testing::SettingsDevice;
using ::testing::ElementsAreArray;

using Limits = std::map<std::string, LimitRule>;
using Texts = std::map<std::string, std::string>;

// Builds an expected entry with the active flag off, as a freshly read limit has it.
LimitRule rule(const char* id, float limit, float recover, int level) {
  return LimitRule(id, limit, recover, false, level);
}

// Every table holds an active entry for "in_va" and one for "old" before the
// read, so each case also shows that mode 5 starts from empty tables.
void fill_stale(SettingsDevice& dev) {
  // The two entries catch different mistakes: "old" would survive a read that merely merges, while
  // "in_va" would survive where a case expects its limit to be skipped. The id "stale", the active
  // flag and level 9 match no expected rule, so a leftover cannot pass for a new entry.
  for (Limits* table : {&dev.up_limits_, &dev.up2_limits_, &dev.low_limits_, &dev.low2_limits_})
    *table = {{"in_va", LimitRule("stale", 1, 1, true, 9)},
              {"old", LimitRule("stale", 1, 1, true, 9)}};
}

// The expected tables stand in the order of their id suffixes: up is 001, up2 is 002, low is 003
// and low2 is 004.
struct LimitCase {
  const char* what;
  const char* settings;
  Limits up, up2, low, low2;
};

TEST(LimitTables, AreRebuiltFromCompleteMembersAndLimits) {
  // Stands for limits past float's range of about 3.4e38: 1e40 and -1e300 are valid doubles but
  // have no finite float form.
  const float inf = std::numeric_limits<float>::infinity();
  // Each limit is judged by itself and needs its value, recover value and level, all present and
  // with non-empty text. The id is the text of "ID" plus the suffix, so the number 7 gives "7001"
  // for the Up limit. Members are visited in name order, not document order: "a" is read before
  // "b", so b's Up limit replaces a's, while b's lone "LowValue" leaves a's Low limit standing. A
  // member without a usable "ID" or "SignalName", or one that is no object, adds nothing.
  const LimitCase cases[] = {
      {"only the Up keys",
       R"({"thresholdSetting": {"m": {"ID": "2A24304", "SignalName": "in_va", "UpValue": 250.5,
           "UpReconverValue": "240", "UpAlarmLevel": 2}}})",
       {{"in_va", rule("2A24304001", 250.5F, 240, 2)}},
       {},
       {},
       {}},
      {"all four limits, numeric id",
       R"({"thresholdSetting": {"m": {"ID": 7, "SignalName": "dc_v1",
           "UpValue": 60, "UpReconverValue": 58, "UpAlarmLevel": 1,
           "Up2Value": 64, "Up2ReconverValue": 62, "Up2AlarmLevel": 2,
           "LowValue": 44, "LowReconverValue": 46, "LowAlarmLevel": 3,
           "Low2Value": 40, "Low2ReconverValue": 42, "Low2AlarmLevel": 4}}})",
       {{"dc_v1", rule("7001", 60, 58, 1)}},
       {{"dc_v1", rule("7002", 64, 62, 2)}},
       {{"dc_v1", rule("7003", 44, 46, 3)}},
       {{"dc_v1", rule("7004", 40, 42, 4)}}},
      {"an empty recover value skips that limit alone",
       R"({"thresholdSetting": {"m": {"ID": "A", "SignalName": "in_va",
           "UpValue": 250, "UpReconverValue": "", "UpAlarmLevel": 1,
           "LowValue": 180, "LowReconverValue": 190, "LowAlarmLevel": 1}}})",
       {},
       {},
       {{"in_va", rule("A003", 180, 190, 1)}},
       {}},
      {"missing, null or empty keys",
       R"({"thresholdSetting": {"m": {"ID": "A", "SignalName": "in_va",
           "UpValue": 1, "UpReconverValue": 1,
           "Up2Value": null, "Up2ReconverValue": 1, "Up2AlarmLevel": 1,
           "LowValue": 1, "LowReconverValue": 1, "LowAlarmLevel": "",
           "Low2Value": 5, "Low2ReconverValue": 6, "Low2AlarmLevel": 1}}})",
       {},
       {},
       {},
       {{"in_va", rule("A004", 5, 6, 1)}}},
      {"texts convert as atof and atoi do",
       R"({"thresholdSetting": {"m": {"ID": "A", "SignalName": "in_va",
           "UpValue": " 12.5", "UpReconverValue": "1e1", "UpAlarmLevel": "2.5",
           "LowValue": "abc", "LowReconverValue": "-3 V", "LowAlarmLevel": "high"}}})",
       {{"in_va", rule("A001", 12.5F, 10, 2)}},
       {},
       {{"in_va", rule("A003", 0, -3, 0)}},
       {}},
      {"beyond float range gives infinity",
       R"({"thresholdSetting": {"m": {"ID": "A", "SignalName": "in_va",
           "UpValue": "1e40", "UpReconverValue": -1e300, "UpAlarmLevel": 1}}})",
       {{"in_va", rule("A001", inf, -inf, 1)}},
       {},
       {},
       {}},
      {"a later member with the same signal replaces where it is complete",
       R"({"thresholdSetting": {
           "b": {"ID": "B", "SignalName": "in_va", "UpValue": 2, "UpReconverValue": 1,
                 "UpAlarmLevel": 3, "LowValue": 9},
           "a": {"ID": "A", "SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0,
                 "UpAlarmLevel": 1, "LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": 1}}})",
       {{"in_va", rule("B001", 2, 1, 3)}},
       {},
       {{"in_va", rule("A003", 5, 6, 1)}},
       {}},
      {"incomplete members are skipped",
       R"({"thresholdSetting": {
           "a": {"SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1},
           "b": {"ID": "", "SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1},
           "c": {"ID": null, "SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1},
           "d": {"ID": "D", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1},
           "e": {"ID": "E", "SignalName": "", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1},
           "f": 5,
           "g": [{"ID": "G", "SignalName": "in_va"}]}})",
       {},
       {},
       {},
       {}},
      {"absent thresholdSetting", R"({"appSetting": {"b_mode": 5}})", {}, {}, {}, {}},
      {"thresholdSetting not an object",
       R"({"thresholdSetting": [{"ID": "A", "SignalName": "in_va", "UpValue": 1,
           "UpReconverValue": 0, "UpAlarmLevel": 1}]})",
       {},
       {},
       {},
       {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsDevice dev(12);
    // The step is called directly, without InitSetting, so the mode that selects its branch has to
    // be set by hand.
    dev.b_mode_ = 5;
    fill_stale(dev);
    const CapturedStdout out;

    dev.ReadThresholdSettings(parse_json(c.settings));

    // The tables are emptied before the document is looked at. Even an absent "thresholdSetting",
    // or one that is an array, therefore leaves all four empty instead of keeping the stale
    // entries.
    EXPECT_EQ(dev.up_limits_, c.up);
    EXPECT_EQ(dev.up2_limits_, c.up2);
    EXPECT_EQ(dev.low_limits_, c.low);
    EXPECT_EQ(dev.low2_limits_, c.low2);
    // Reading limits writes no log lines, unlike the mode 3 branch of the same step.
    EXPECT_EQ(out.text(), "");
  }
}

// A value without a text form raises the JSON library's error once the read
// gets to it; tables are cleared by then and earlier members stay.
TEST(LimitTables, ValueWithoutTextFormPropagatesTheJsonError) {
  // The error is raised at four different points: at a limit's value, at the "ID", at the
  // "SignalName", and at the level after the value and recover texts were already accepted.
  const char* const cases[] = {
      R"({"thresholdSetting": {"b": {"ID": "B", "SignalName": "in_va", "UpValue": [1],
          "UpReconverValue": 0, "UpAlarmLevel": 1}}})",
      R"({"thresholdSetting": {"b": {"ID": {"x": 1}, "SignalName": "in_va"}}})",
      R"({"thresholdSetting": {"b": {"ID": "B", "SignalName": ["in_va"]}}})",
      R"({"thresholdSetting": {"b": {"ID": "B", "SignalName": "in_va", "UpValue": 1,
          "UpReconverValue": 0, "UpAlarmLevel": {"level": 1}}}})",
  };
  // A complete member with only a Low limit, so what it leaves behind lands in a different table
  // from the Up limit that fails.
  const Json::Value earlier = parse_json(
      R"({"ID": "A", "SignalName": "dc_v1", "LowValue": 40, "LowReconverValue": 42,
          "LowAlarmLevel": 1})");
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    SettingsDevice dev(12);
    dev.b_mode_ = 5;
    fill_stale(dev);
    Json::Value settings = parse_json(text);
    // Added under "a", which sorts before "b", so this member is read in full before the failing
    // one is reached.
    settings["thresholdSetting"]["a"] = earlier;

    EXPECT_THROW(dev.ReadThresholdSettings(settings), Json::LogicError);

    // The stale entries are gone and "b" has added nothing. This includes the last case, where
    // only the level fails: a rule is built once all three texts are at hand, so no half-read
    // limit is stored.
    EXPECT_EQ(dev.up_limits_, Limits{});
    EXPECT_EQ(dev.low_limits_, (Limits{{"dc_v1", rule("A003", 40, 42, 1)}}));
  }
}

TEST(LimitTables, ArrayValueOfAnIncompleteLimitIsNeverRendered) {
  SettingsDevice dev(12);
  dev.b_mode_ = 5;
  // "UpReconverValue" is absent, so the null check drops the limit before the array in "UpValue"
  // is turned into text. With that member present, the same array raises Json::LogicError, as the
  // test above shows.
  EXPECT_NO_THROW(dev.ReadThresholdSettings(parse_json(
      R"({"thresholdSetting": {"m": {"ID": "A", "SignalName": "in_va", "UpValue": [1],
          "UpAlarmLevel": 1}}})")));
  EXPECT_EQ(dev.up_limits_, Limits{});
}

// names and descs are the full tables after the call, including the entries that were there before
// it.
struct MobileCase {
  const char* what;
  const char* settings;
  std::vector<std::string> lines;
  Texts names, descs;
  std::map<std::string, int> levels;  // the host's levels afterwards
};

TEST(AlarmDescriptions, NameAndPrefixPerAlarmId) {
  // Entries from before the call. In mode 3 the read adds to and replaces these tables without
  // clearing them, so "old" has to stay unless a case names it.
  const Texts old_names = {{"old", "Old name"}};
  const Texts old_descs = {{"old", "1;2;3;"}};
  // The host knows one alarm id. Other ids show what happens when the maps are asked for an entry
  // they lack.
  const std::map<std::string, int> host_levels = {{"2A2430401", 2}};
  // The prefix is "NMAlarmID", "ID" and "SignalNumber", each followed by ";". A missing or null
  // part is reported and left empty but keeps its semicolon, so a lone ID "X9" gives ";X9;;". An
  // empty text is not reported. A missing or null "SignalName" stores no name, while an empty one
  // stores an empty name. The log shows how far the read got: "here 1" comes every time, "here 2"
  // once "thresholdSetting" is not null, and "here" with the id for each member, even one that is
  // not an object and stores nothing.
  const MobileCase cases[] = {
      {"a complete member",
       R"({"thresholdSetting": {"2A2430401": {"SignalName": "Input overvoltage",
           "NMAlarmID": 401, "ID": "1001", "SignalNumber": 1}}})",
       {"here 1", "here 2", "here 2A2430401", "mobile:2A2430401:401;1001;1; level:2 value:250.5"},
       {{"old", "Old name"}, {"2A2430401", "Input overvoltage"}},
       {{"old", "1;2;3;"}, {"2A2430401", "401;1001;1;"}},
       host_levels},
      {"only an ID: two messages, and zero entries in the host maps",
       R"({"thresholdSetting": {"2A2430999": {"ID": "X9"}}})",
       {"here 1", "here 2", "here 2A2430999", "12 NMAlarmID is missing",
        "12 SignalNumber is missing", "mobile:2A2430999:;X9;; level:0 value:0"},
       old_names,
       {{"old", "1;2;3;"}, {"2A2430999", ";X9;;"}},
       {{"2A2430401", 2}, {"2A2430999", 0}}},
      {"null members are missing, empty texts are not",
       R"({"thresholdSetting": {"k": {"SignalName": "", "NMAlarmID": "", "ID": null,
           "SignalNumber": ""}}})",
       {"here 1", "here 2", "here k", "12 ID is missing", "mobile:k:;;; level:0 value:0"},
       {{"old", "Old name"}, {"k", ""}},
       {{"old", "1;2;3;"}, {"k", ";;;"}},
       {{"2A2430401", 2}, {"k", 0}}},
      {"members in ascending name order; a known id is replaced",
       R"({"thresholdSetting": {"old": {"SignalName": "New name", "NMAlarmID": "n",
           "ID": "i", "SignalNumber": "s"}, "b": {"SignalName": null, "NMAlarmID": "b",
           "ID": "b", "SignalNumber": "b"}}})",
       {"here 1", "here 2", "here b", "mobile:b:b;b;b; level:0 value:0", "here old",
        "mobile:old:n;i;s; level:0 value:0"},
       {{"old", "New name"}},
       {{"old", "n;i;s;"}, {"b", "b;b;b;"}},
       {{"2A2430401", 2}, {"b", 0}, {"old", 0}}},
      {"a member that is not an object",
       R"({"thresholdSetting": {"2A2430401": "text"}})",
       {"here 1", "here 2", "here 2A2430401"},
       old_names,
       old_descs,
       host_levels},
      {"thresholdSetting not an object",
       R"({"thresholdSetting": [{"ID": "X9"}]})",
       {"here 1", "here 2"},
       old_names,
       old_descs,
       host_levels},
      {"thresholdSetting null",
       R"({"thresholdSetting": null})",
       {"here 1"},
       old_names,
       old_descs,
       host_levels},
      {"thresholdSetting absent", R"({})", {"here 1"}, old_names, old_descs, host_levels},
  };
  for (const MobileCase& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsDevice dev(12);
    dev.b_mode_ = 3;
    dev.alarm_names_ = old_names;
    dev.alarm_descs_ = old_descs;
    dev.alarm_levels = host_levels;
    // Only this id has a threshold, and it matches the one level above, so a known id prints
    // "level:2 value:250.5" and an unknown one prints zeros.
    dev.alarm_thresholds = {{"2A2430401", 250.5F}};
    const CapturedStdout out;

    dev.ReadThresholdSettings(parse_json(c.settings));

    EXPECT_THAT(out.lines(), ElementsAreArray(c.lines));
    EXPECT_EQ(dev.alarm_names_, c.names);
    EXPECT_EQ(dev.alarm_descs_, c.descs);
    // Printing the level of an unknown id inserts it with 0, so the host's map grows. For the lone
    // ID member, "2A2430999" is added beside "2A2430401".
    EXPECT_EQ(dev.alarm_levels, c.levels);
    // The thresholds gain the same zero entries as the levels. Both maps start with the same
    // single id, so their sizes must stay equal.
    EXPECT_EQ(dev.alarm_thresholds.size(), c.levels.size());
    EXPECT_TRUE(dev.up_limits_.empty());
  }
}

// The name is stored before the prefix is built, so it stays when a prefix
// member has no text form; the prefix is not stored.
TEST(AlarmDescriptions, PrefixMemberWithoutTextFormPropagatesTheJsonError) {
  SettingsDevice dev(12);
  dev.b_mode_ = 3;
  const CapturedStdout out;
  // "NMAlarmID" converts without trouble and the array in "ID" then throws, so the error falls in
  // the middle of building the prefix.
  EXPECT_THROW(dev.ReadThresholdSettings(parse_json(
                   R"({"thresholdSetting": {"a": {"SignalName": "A name", "NMAlarmID": "1",
                       "ID": [2]}}})")),
               Json::LogicError);
  // The stored name shows that a failed call can leave an alarm id with a name but no description.
  EXPECT_EQ(dev.alarm_names_, (Texts{{"a", "A name"}}));
  EXPECT_EQ(dev.alarm_descs_, Texts{});
}

TEST(ThresholdSettings, OtherModesReadNothing) {
  // Modes 3 and 5 are the ones with a branch of their own in this step, so they are left out here.
  for (const int mode : {0, 1, 2, 4}) {
    SCOPED_TRACE(mode);
    SettingsDevice dev(12);
    dev.b_mode_ = mode;
    fill_stale(dev);
    const CapturedStdout out;
    // The member is complete for mode 5 and has a name and an ID for mode 3, so either branch
    // would leave a trace if it ran.
    dev.ReadThresholdSettings(parse_json(R"({"thresholdSetting": {"2A2430401": {"ID": "A",
        "SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1}}})"));
    EXPECT_EQ(out.text(), "");
    // Both stale entries are still there, so the table was neither emptied nor filled. A mode 5
    // read of this document would leave a single entry.
    EXPECT_EQ(dev.up_limits_.size(), 2U);
    EXPECT_TRUE(dev.alarm_names_.empty());
  }
}

}  // namespace
