// The configurable evaluation of a round: the walk the operator mode selects,
// from rule tables filled directly, observed through RoundDone's host calls
// and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/json_device.h"
#include "testing/recording_services.h"

namespace {

using ryv::testing::Call;
using ryv::testing::JsonDevice;
using ryv::testing::RecordingServices;
using ::testing::ElementsAre;

// Records alarm ids as a host reading them as C strings sees them, and
// whether check_mutex_ was held (by the evaluating thread) at each check.
class EvaluationProbe : public RecordingServices {
 public:
  bool check_threshold(RyvVDevice& dev, const std::string& alarm_id, const std::string& name,
                       float value, int level) override {
    note_lock(dev);
    return RecordingServices::check_threshold(dev, std::string(alarm_id.c_str()), name, value,
                                              level);
  }
  bool check_threshold_bool(RyvVDevice& dev, int level, const std::string& signal_key,
                            const std::string& alarm_id, const std::string& first_text,
                            const std::string& second_text, bool condition,
                            unsigned short instance) override {
    note_lock(dev);
    return RecordingServices::check_threshold_bool(dev, level, signal_key, alarm_id, first_text,
                                                   second_text, condition, instance);
  }

  std::vector<bool> lock_held;

 private:
  void note_lock(RyvVDevice& dev) {
    std::mutex& m = static_cast<JsonDevice&>(dev).check_mutex_;
    const bool free = std::async(std::launch::async, [&m] {
                        if (!m.try_lock()) return false;
                        m.unlock();
                        return true;
                      }).get();
    lock_held.push_back(!free);
  }
};

class Evaluation : public ::testing::Test {
 protected:
  Evaluation() { dev.set_services(&host); }

  // One round; returns what it wrote to standard output.
  std::string round() {
    ::testing::internal::CaptureStdout();
    dev.RoundDone();
    return ::testing::internal::GetCapturedStdout();
  }

  // The calls of the configurable evaluation, in order.
  std::vector<Call> checks() const {
    std::vector<Call> out;
    for (const Call& c : host.calls)
      if (c.op == "check_threshold" || c.op == "check_threshold_bool" || c.op == "ao_report")
        out.push_back(c);
    return out;
  }

  EvaluationProbe host;
  JsonDevice dev;
};

// ---- which walk -----------------------------------------------------------

TEST_F(Evaluation, OperatorModeSelectsTheWalk) {
  struct Case {
    int mode;
    int gen_calls;
    std::vector<std::string> keys;  // alarm id of mode 1, key of the others
  };
  const Case cases[] = {
      {0, 0, {}}, {1, 1, {"2A2630401"}}, {2, 0, {}}, {3, 1, {"M1"}}, {4, 0, {}}, {5, 1, {"in_v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    JsonDevice d;
    d.set_services(&host);
    host.clear();
    d.b_mode_ = c.mode;
    d.values = {{"in_v", 250}};
    d.ai_signals_ = {{"in_v", {"2A2430401", "in"}}};
    d.alarm_rules_ = {{"in_v_hi", "M1,upper"}};
    d.alarm_levels["M1"] = 1;
    d.up_limits_ = {{"in_v", {"L001", 240, 230, false, 1}}};
    ::testing::internal::CaptureStdout();
    d.RoundDone();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.gen_calls, c.gen_calls);
    std::vector<std::string> keys;
    for (const Call& call : host.calls)
      if (call.op == "check_threshold")
        keys.push_back(call.alarm_id);
      else if (call.op == "check_threshold_bool")
        keys.push_back(call.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_THAT(out, ::testing::EndsWith("rvSize is 0\n"));
  }
}

// ---- mode 1 ---------------------------------------------------------------

TEST_F(Evaluation, UnicomChecksEachSignalUnderItsCompanionIdAndReports) {
  dev.b_mode_ = 1;
  dev.values = {{"in_v", 220.5}, {"out_v", 230.25}};
  dev.ai_signals_ = {{"in_v", {"2A2430401", "输入电压"}},
                     {"missing", {"2A2430501", "旁路电压"}},
                     {"out_v", {"2A2430411", "输出电压"}}};
  // Report settings kept under the companion id serve the alarm id.
  dev.bao_settings["2A2630401"] = {.abs_on = true, .abs_delta = 1, .last_value = 0};
  round();

  const auto calls = checks();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].op, "check_threshold");
  EXPECT_EQ(calls[0].alarm_id, "2A2630401");
  EXPECT_EQ(calls[0].first_text, "输入电压");
  EXPECT_EQ(calls[0].value, 220.5F);
  EXPECT_EQ(calls[0].level, 1);
  EXPECT_EQ(calls[1].op, "ao_report");
  EXPECT_EQ(calls[1].key, "2A2430401");
  EXPECT_EQ(calls[1].value, 220.5F);
  EXPECT_EQ(calls[2].op, "check_threshold");
  EXPECT_EQ(calls[2].alarm_id, "2A2630411");  // index 8 already '1'
  EXPECT_EQ(calls[2].value, 230.25F);
  EXPECT_TRUE(host.lock_held[0] && host.lock_held[1]);

  EXPECT_EQ(dev.ai_signals_.at("in_v").first, "2A2430401");
  EXPECT_EQ(dev.bao_settings.at("2A2430401").last_value, 220.5F);
  ASSERT_TRUE(dev.json_data_.isMember("missing"));  // the look-up added it
  EXPECT_TRUE(dev.json_data_["missing"].isNull());
}

TEST_F(Evaluation, UnicomReplacesOnlyTheIdPositionsThatExist) {
  const std::map<std::string, std::string> companion_of = {
      {"", ""},
      {"2", "2"},
      {"2A2", "2A2"},
      {"2A24", "2A26"},
      {"2A24304", "2A26304"},
      {"2A243040", "2A263040"},
      {"2A2430401", "2A2630401"},
      {"2A24304099", "2A26304019"},
  };
  dev.b_mode_ = 1;
  std::vector<std::string> expected;
  int i = 0;
  for (const auto& [id, companion] : companion_of) {
    const std::string signal = "s" + std::to_string(i++);
    dev.ai_signals_[signal] = {id, "n"};
    dev.values[signal] = 1.0;
    expected.push_back(companion);
  }
  round();

  std::vector<std::string> ids;
  for (const Call& c : host.of("check_threshold")) ids.push_back(c.alarm_id);
  EXPECT_EQ(ids, expected);
}

// ---- mode 3 ---------------------------------------------------------------

struct MobileRule {
  const char* key;
  const char* rule;
  int level;  // -1: the host maps hold no entry
  float threshold;
  const char* log_line;
  bool called;
  bool condition;
  const char* text;
};

TEST_F(Evaluation, MobileComparesWithTheJsonOrderingAndLogsEveryRule) {
  dev.b_mode_ = 3;
  dev.values = {{"vin", 230.0}, {"frac", 220.3}};
  dev.json_data_["count"] = 230;  // an integer orders below every real
  dev.alarm_descs_["A1"] = "NM1;1;7;";
  dev.alarm_names_["A1"] = "输入过压";
  const MobileRule rules[] = {
      {"count_hi", "C1,upper", 1, 220,
       "dataName:count alarmId:C1 alarmComp:upper level:1 realvalue:230 vs 220", true, false,
       "230"},
      {"count_lo", "C2,lower", 1, 220,
       "dataName:count alarmId:C2 alarmComp:lower level:1 realvalue:230 vs 220", true, true,
       "230"},
      {"frac_eq", "F1,equal", 1, 220.3F,
       "dataName:frac alarmId:F1 alarmComp:equal level:1 realvalue:220.30000000000001 vs 220.3",
       true, false, "220.30000000000001"},
      {"frac_lo", "F2,lower", 1, 220.3F,
       "dataName:frac alarmId:F2 alarmComp:lower level:1 realvalue:220.30000000000001 vs 220.3",
       true, true, "220.30000000000001"},
      {"vin_a", "A1,upper", 2, 220.5F,
       "dataName:vin alarmId:A1 alarmComp:upper level:2 realvalue:230.0 vs 220.5", true, true,
       "NM1;1;7;230.0"},
      {"vin_b", "A2,lower", 2, 220,
       "dataName:vin alarmId:A2 alarmComp:lower level:2 realvalue:230.0 vs 220", true, false,
       "230.0"},
      {"vin_c", "A3,equal", 1, 230,
       "dataName:vin alarmId:A3 alarmComp:equal level:1 realvalue:230.0 vs 230", true, true,
       "230.0"},
      {"vin_d", "A4,notequal", 1, 230,
       "dataName:vin alarmId:A4 alarmComp:notequal level:1 realvalue:230.0 vs 230", true,
       false, "230.0"},
      {"vin_e", "A5,upper", 0, 100,
       "dataName:vin alarmId:A5 alarmComp:upper level:0 realvalue:230.0 vs 100", false, false,
       ""},
      {"vin_f", "A6,above", 1, 100,
       "dataName:vin alarmId:A6 alarmComp:above level:1 realvalue:230.0 vs 100", false, false,
       ""},
      {"vin_g", "A7,upper", -1, 0,
       "dataName:vin alarmId:A7 alarmComp:upper level:0 realvalue:230.0 vs 0", false, false,
       ""},
      {"vin", "A8", 1, 0, "dataName:vin alarmId:A8 alarmComp:A8 level:1 realvalue:230.0 vs 0",
       false, false, ""},
      {"none_x", "N1,upper", 1, 5,
       "dataName:none alarmId:N1 alarmComp:upper level:1 realvalue:null vs 5", true, false,
       "null"},
  };
  std::string expected_log;
  std::vector<const MobileRule*> called;
  for (const MobileRule& r : rules) {
    dev.alarm_rules_[r.key] = r.rule;
    if (r.level >= 0) {
      const std::string id = std::string(r.rule).substr(0, std::string(r.rule).find(','));
      dev.alarm_levels[id] = r.level;
      dev.alarm_thresholds[id] = r.threshold;
    }
  }
  // The log follows key order; build it from the rules sorted the same way.
  std::map<std::string, const MobileRule*> by_key;
  for (const MobileRule& r : rules) by_key[r.key] = &r;
  for (const auto& [key, r] : by_key) {
    expected_log += std::string(r->log_line) + "\n";
    if (r->called) called.push_back(r);
  }

  const std::string out = round();
  EXPECT_EQ(out, expected_log + "rvSize is 0\n");

  const auto calls = checks();
  ASSERT_EQ(calls.size(), called.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const MobileRule& r = *called[i];
    SCOPED_TRACE(r.key);
    const std::string id = std::string(r.rule).substr(0, std::string(r.rule).find(','));
    EXPECT_EQ(calls[i].op, "check_threshold_bool");
    EXPECT_EQ(calls[i].level, r.level);
    EXPECT_EQ(calls[i].key, id);
    EXPECT_EQ(calls[i].alarm_id, id);
    EXPECT_EQ(calls[i].first_text, id == "A1" ? "输入过压" : "");
    EXPECT_EQ(calls[i].second_text, r.text);
    EXPECT_EQ(calls[i].condition, r.condition);
    EXPECT_EQ(calls[i].instance, 1);
  }

  // Look-ups grew the tables they looked in.
  EXPECT_EQ(dev.alarm_levels.at("A7"), 0);
  EXPECT_EQ(dev.alarm_thresholds.at("A7"), 0.0F);
  EXPECT_TRUE(dev.json_data_.isMember("none"));
  EXPECT_TRUE(dev.alarm_descs_.count("N1") == 1 && dev.alarm_names_.count("N1") == 1);
  EXPECT_EQ(dev.alarm_descs_.count("A5"), 0U);  // level 0: looked no further
}

TEST_F(Evaluation, MobileWithoutValuesComparesNullBelowEveryNumber) {
  dev.b_mode_ = 3;
  const std::map<std::string, bool> holds = {
      {"upper", false}, {"lower", true}, {"equal", false}, {"notequal", true}};
  for (const auto& [word, condition] : holds) {
    dev.alarm_rules_["v_" + word] = "id_" + word + "," + word;
    dev.alarm_levels["id_" + word] = 1;
    dev.alarm_thresholds["id_" + word] = -1e30F;
  }
  const std::string out = round();

  std::vector<std::pair<std::string, bool>> seen;
  for (const Call& c : checks()) seen.emplace_back(c.alarm_id, c.condition);
  using Seen = std::pair<std::string, bool>;
  EXPECT_THAT(seen, ElementsAre(Seen{"id_equal", false}, Seen{"id_lower", true},
                                Seen{"id_notequal", true}, Seen{"id_upper", false}));
  EXPECT_THAT(out, ::testing::StartsWith("dataName:v alarmId:id_equal alarmComp:equal level:1 "
                                         "realvalue:null vs -1e+30\n"));
}

// ---- mode 5 ---------------------------------------------------------------

TEST_F(Evaluation, LimitTablesRunUpperFirstAndKeepTheirLatches) {
  dev.b_mode_ = 5;
  dev.values = {{"in_v", 250}, {"aa", 1}};
  dev.up_limits_ = {{"in_v", {"X001", 240, 230, false, 1}}, {"aa", {"Y001", 2, 1, false, 1}}};
  dev.up2_limits_ = {{"in_v", {"X002", 260, 250, false, 2}}};
  dev.low_limits_ = {{"in_v", {"X003", 180, 190, false, 3}}};
  dev.low2_limits_ = {{"in_v", {"X004", 260, 270, false, 4}}};
  round();
  dev.values["in_v"] = 235;
  round();

  std::vector<std::string> seen;
  for (const Call& c : checks())
    seen.push_back(c.alarm_id + (c.condition ? "+" : "-") + " " + c.second_text);
  EXPECT_THAT(seen, ElementsAre("Y001- ", "X001+ 当前值250高于阈值:240", "X002- ", "X003- ",
                                "X004+ 当前值250低于阈值:260",  //
                                "Y001- ", "X001+ 当前值235高于阈值:240", "X002- ", "X003- ",
                                "X004+ 当前值235低于阈值:260"));
  EXPECT_TRUE(std::get<3>(dev.up_limits_.at("in_v")));
}

// ---- the lock --------------------------------------------------------------

TEST_F(Evaluation, GenJsonDataMayTakeTheLockItselfAndTheWalkHoldsIt) {
  dev.b_mode_ = 5;
  dev.lock_while_generating = true;  // would deadlock if the walk's lock were held
  dev.values = {{"in_v", 250}};
  dev.up_limits_ = {{"in_v", {"X001", 240, 230, false, 1}}};
  round();

  EXPECT_EQ(dev.gen_calls, 1);
  EXPECT_THAT(host.lock_held, ElementsAre(true));
  ASSERT_TRUE(dev.check_mutex_.try_lock());  // released when the round goes on
  dev.check_mutex_.unlock();
}

}  // namespace
