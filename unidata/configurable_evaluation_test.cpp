// The configurable evaluation of a round: the walk the operator mode selects,
// from rule tables filled directly, observed through RoundDone's host calls
// and log lines.
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_stdout.h"
#include "testing/json_device.h"
#include "testing/recording_services.h"
#include "testing/scratch_dir.h"
#include "unidata/settings_test_device.h"

namespace {

using ryv::testing::Call;
using ryv::testing::CapturedStdout;
using ryv::testing::JsonDevice;
using ryv::testing::parse_json;
using ryv::testing::RecordingServices;
using ryv::testing::ScratchWorkingDir;
using ::testing::ElementsAre;

// Records alarm ids as a host reading them as C strings sees them, and
// whether check_mutex_ was held (by the evaluating thread) at each check.
class EvaluationProbe : public RecordingServices {
 public:
  bool check_threshold(RyvVDevice& dev, const std::string& alarm_id, const std::string& name,
                       float value, int level) override {
    note_lock(dev);
    // The string is rebuilt from c_str() and so ends at the first NUL byte: an id that contains
    // one is recorded by the part before it.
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

  // One entry for each check, in call order. ao_report adds none, so these indexes run apart from
  // those of host.calls once a report lies between two checks. host.clear() does not empty it.
  std::vector<bool> lock_held;

 private:
  void note_lock(RyvVDevice& dev) {
    // The cast holds because the tests here attach this probe to JsonDevice objects; with another
    // device type it would be undefined behaviour.
    std::mutex& m = static_cast<JsonDevice&>(dev).check_mutex_;
    // The lock is tried from a second thread, since calling try_lock() on a std::mutex that the
    // same thread already owns is undefined. If the try succeeds the lock is given back at once,
    // and get() waits for the answer, so the evaluation goes on with the mutex as it was.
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
    const CapturedStdout out;
    dev.RoundDone();
    return out.text();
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
  // Modes 1, 3 and 5 each generate the values once and walk their own table; 0, 2 and 4 do
  // neither.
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
    // The tables of all three walks are filled at the same time, so a walk the mode did not select
    // would add its own key. Mode 3 also needs the level set below, as a rule of level 0 is not
    // checked.
    d.ai_signals_ = {{"in_v", {"2A2430401", "in"}}};
    d.alarm_rules_ = {{"in_v_hi", "M1,upper"}};
    d.alarm_levels["M1"] = 1;
    d.up_limits_ = {{"in_v", {"L001", 240, 230, false, 1}}};
    const CapturedStdout captured;
    d.RoundDone();
    const std::string out = captured.text();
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
  // The companion id has '6' at index 3 and '1' at index 8: 2A2430401 becomes 2A2630401. The
  // signal "missing" has no value, so its row yields no check.
  dev.ai_signals_ = {{"in_v", {"2A2430401", "输入电压"}},
                     {"missing", {"2A2430501", "旁路电压"}},
                     {"out_v", {"2A2430411", "输出电压"}}};
  // Report settings kept under the companion id serve the alarm id.
  dev.bao_settings["2A2630401"] = {.abs_on = true, .abs_delta = 1, .last_value = 0};
  round();

  const auto calls = checks();
  // in_v gives a check and then a report, because 220.5 lies outside the band of 1 around 0. out_v
  // gives a check alone, as neither of its ids has report settings.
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

  // The replacement must not reach the table, which still supplies the alarm id for the report.
  // The report settings were copied under that alarm id and updated there.
  EXPECT_EQ(dev.ai_signals_.at("in_v").first, "2A2430401");
  EXPECT_EQ(dev.bao_settings.at("2A2430401").last_value, 220.5F);
  ASSERT_TRUE(dev.json_data_.isMember("missing"));  // the look-up added it
  EXPECT_TRUE(dev.json_data_["missing"].isNull());
}

// Every value but null is checked: a boolean as 1 or 0, an integer as
// itself. A text has no float form: the JSON library's error ends the round.
TEST_F(Evaluation, UnicomChecksEveryValueButNull) {
  struct Case {
    const char* what;
    Json::Value value;
    std::vector<float> checked;
    bool throws;
  };
  const Case cases[] = {
      {"true", Json::Value(true), {1.0F}, false},
      {"false", Json::Value(false), {0.0F}, false},
      {"an integer", Json::Value(7), {7.0F}, false},
      {"null", Json::Value(), {}, false},
      {"a numeric text", Json::Value("245"), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonDevice d;
    d.set_services(&host);
    host.clear();
    d.b_mode_ = 1;
    d.ai_signals_ = {{"in_v", {"2A2430401", "输入电压"}}};
    // Set directly, as values holds doubles and would lose the JSON type under test.
    d.json_data_["in_v"] = c.value;
    const CapturedStdout quiet;
    // The error leaves RoundDone() before the host is called for this signal, so the list of
    // checked values stays empty.
    if (c.throws)
      EXPECT_THROW(d.RoundDone(), Json::LogicError);
    else
      d.RoundDone();
    std::vector<float> checked;
    for (const Call& call : host.of("check_threshold")) checked.push_back(call.value);
    EXPECT_EQ(checked, c.checked);
  }
}

TEST_F(Evaluation, UnicomReplacesOnlyTheIdPositionsThatExist) {
  // Index 3 and index 8 are treated apart: 2A2 has neither and stays as it is, 2A24 has the first
  // alone and becomes 2A26, and in 2A24304099 the ninth character turns from 9 to 1 while the
  // tenth stays.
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
    // Signals are walked in key order, and s0 to s7 sort as they count, which keeps the calls in
    // step with the expected list. With more than ten ids this would break, as s10 sorts before
    // s2.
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
  std::optional<int> level;  // none: the host maps hold no entry
  float threshold;
  const char* log_line;
  // False for a rule that is logged but brings no host call; condition and text are then not
  // compared.
  bool called;
  bool condition;
  const char* text;
};

TEST_F(Evaluation, MobileComparesWithTheJsonOrderingAndLogsEveryRule) {
  dev.b_mode_ = 3;
  dev.values = {{"vin", 230.0}, {"frac", 220.3}};
  dev.json_data_["count"] = 230;  // an integer orders below every real
  // This text goes in front of the value in the second text: "NM1;1;7;" and 230.0 give
  // "NM1;1;7;230.0". Alarms without a description hand over the value alone.
  dev.alarm_descs_["A1"] = "NM1;1;7;";
  dev.alarm_names_["A1"] = "输入过压";
  // Values of different JSON types are ordered by type first, so the integer 230 is below the real
  // 220: upper fails and lower holds. The double 220.3 is slightly below 220.3F, which is about
  // 220.300003, so equal fails and lower holds although the log shows the limit as 220.3. An
  // unknown word such as "above", or a rule without a comma, is logged and leads to no call.
  const MobileRule rules[] = {
      {"count_hi", "C1,upper", 1, 220,
       "dataName:count alarmId:C1 alarmComp:upper level:1 realvalue:230 vs 220", true, false,
       "230"},
      {"count_lo", "C2,lower", 1, 220,
       "dataName:count alarmId:C2 alarmComp:lower level:1 realvalue:230 vs 220", true, true, "230"},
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
       "dataName:vin alarmId:A4 alarmComp:notequal level:1 realvalue:230.0 vs 230", true, false,
       "230.0"},
      {"vin_e", "A5,upper", 0, 100,
       "dataName:vin alarmId:A5 alarmComp:upper level:0 realvalue:230.0 vs 100", false, false, ""},
      {"vin_f", "A6,above", 1, 100,
       "dataName:vin alarmId:A6 alarmComp:above level:1 realvalue:230.0 vs 100", false, false, ""},
      {"vin_g", "A7,upper", std::nullopt, 0,
       "dataName:vin alarmId:A7 alarmComp:upper level:0 realvalue:230.0 vs 0", false, false, ""},
      {"vin", "A8", 1, 0, "dataName:vin alarmId:A8 alarmComp:A8 level:1 realvalue:230.0 vs 0",
       false, false, ""},
      // The signal name ends at the first "_": the rest is the suffix.
      {"vin_hi_2", "A9,upper", 1, 220,
       "dataName:vin alarmId:A9 alarmComp:upper level:1 realvalue:230.0 vs 220", true, true,
       "230.0"},
      // Only level 0 means unchecked: a negative level is checked and reported.
      {"vin_neg", "A10,lower", -1, 220,
       "dataName:vin alarmId:A10 alarmComp:lower level:-1 realvalue:230.0 vs 220", true, false,
       "230.0"},
      {"none_x", "N1,upper", 1, 5,
       "dataName:none alarmId:N1 alarmComp:upper level:1 realvalue:null vs 5", true, false, "null"},
  };
  std::string expected_log;
  std::vector<const MobileRule*> called;
  for (const MobileRule& r : rules) {
    dev.alarm_rules_[r.key] = r.rule;
    if (r.level) {
      // The id is the part before the comma. For a rule without one, find() returns npos and
      // substr() takes the whole text, so A8 is its own id.
      const std::string id = std::string(r.rule).substr(0, std::string(r.rule).find(','));
      dev.alarm_levels[id] = *r.level;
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
  // The calls are matched by position, so a missing or extra one has to stop the test before the
  // loop indexes the expected rules.
  ASSERT_EQ(calls.size(), called.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const MobileRule& r = *called[i];
    SCOPED_TRACE(r.key);
    const std::string id = std::string(r.rule).substr(0, std::string(r.rule).find(','));
    EXPECT_EQ(calls[i].op, "check_threshold_bool");
    EXPECT_EQ(calls[i].level, *r.level);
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

TEST(MobileLog, ValueIsShownAsTheJsonStreamWritesIt) {
  Json::Value object;
  object["a"] = 1.5;
  // These cover null, real, signed and unsigned integer, text, boolean, object and array. -7U
  // wraps around, to 4294967289 with a 32-bit unsigned int, and must be written as that positive
  // number.
  const Json::Value values[] = {Json::Value(),
                                Json::Value(230.0),
                                Json::Value(220.3),
                                Json::Value(230),
                                Json::Value(-7U),
                                Json::Value("245"),
                                Json::Value(true),
                                object,
                                Json::Value(Json::arrayValue)};
  for (const Json::Value& v : values) {
    std::ostringstream library;
    library << v;
    EXPECT_EQ(ryv::unidata::json_stream_text(v), library.str());
  }
}

TEST_F(Evaluation, MobileWithoutValuesComparesNullBelowEveryNumber) {
  dev.b_mode_ = 3;
  const std::map<std::string, bool> holds = {
      {"upper", false}, {"lower", true}, {"equal", false}, {"notequal", true}};
  for (const auto& [word, condition] : holds) {
    // The keys v_equal, v_lower and so on all name the signal v, which has no value and reads as
    // null.
    dev.alarm_rules_["v_" + word] = "id_" + word + "," + word;
    dev.alarm_levels["id_" + word] = 1;
    dev.alarm_thresholds["id_" + word] = -1e30F;
  }
  const std::string out = round();

  std::vector<std::pair<std::string, bool>> seen;
  for (const Call& c : checks()) seen.emplace_back(c.alarm_id, c.condition);
  using Seen = std::pair<std::string, bool>;
  // The calls come in the key order of the rules, which here is the alphabetical order of the
  // words.
  EXPECT_THAT(seen, ElementsAre(Seen{"id_equal", false}, Seen{"id_lower", true},
                                Seen{"id_notequal", true}, Seen{"id_upper", false}));
  EXPECT_THAT(out, ::testing::StartsWith("dataName:v alarmId:id_equal alarmComp:equal level:1 "
                                         "realvalue:null vs -1e+30\n"));
}

// A device may name signals that hold a "_" whole; every other key still
// names the part before its first "_".
TEST(MobileRuleKey, NamesTheLongestWholeNameOrThePartBeforeTheFirstUnderscore) {
  struct Case {
    const char* key;
    std::vector<std::string> whole_names;
    const char* signal;
  };
  // dc_v is the beginning of dc_v2, so matching by prefix alone would confuse the two.
  const std::vector<std::string> nxr_like = {"dc_v", "dc_v2", "out_ia"};
  // A whole name counts when the key ends there or goes on with "_": out_ia_high gives out_ia, but
  // out_iax_high falls back to out. With dc and dc_v2 both fitting the key dc_v2, the longer one
  // wins.
  const Case cases[] = {
      {"out_ia_high", {}, "out"},
      {"out_ia", {}, "out"},
      {"vin", {}, "vin"},
      {"out_ia_high", nxr_like, "out_ia"},
      {"out_ia", nxr_like, "out_ia"},
      {"out_iax_high", nxr_like, "out"},
      {"dc_v2_low", nxr_like, "dc_v2"},
      {"dc_v_low", nxr_like, "dc_v"},
      {"dc_v2", {"dc", "dc_v2"}, "dc_v2"},
      {"in_va_1", nxr_like, "in"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ryv::unidata::rule_signal_name(c.key, c.whole_names), c.signal) << c.key;
}

// ---- mode 5 ---------------------------------------------------------------

TEST_F(Evaluation, LimitTablesRunUpperFirstAndKeepTheirLatches) {
  dev.b_mode_ = 5;
  dev.values = {{"in_v", 250}, {"aa", 1}};
  // Two rules in one table show the order inside it: aa comes before in_v by key, whatever the
  // order written here.
  dev.up_limits_ = {{"in_v", {"X001", 240, 230, false, 1}}, {"aa", {"Y001", 2, 1, false, 1}}};
  dev.up2_limits_ = {{"in_v", {"X002", 260, 250, false, 2}}};
  dev.low_limits_ = {{"in_v", {"X003", 180, 190, false, 3}}};
  // For a lower limit of 260 the value 250 trips at once, and 235 is still under the recover value
  // 270, so this alarm is on in both rounds.
  dev.low2_limits_ = {{"in_v", {"X004", 260, 270, false, 4}}};
  round();
  // 235 lies between recover 230 and limit 240, so X001 stays on because the first round latched
  // it.
  dev.values["in_v"] = 235;
  round();

  std::vector<std::string> seen;
  for (const Call& c : checks())
    seen.push_back(c.alarm_id + (c.condition ? "+" : "-") + " " + c.second_text);
  // Each round passes the tables in the order up, up2, low, low2, and calls the host for rules
  // that are off too, with an empty text.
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
  // Destroying a mutex that is still locked is undefined, so the lock taken for the test is given
  // back.
  dev.check_mutex_.unlock();
}

// ---- from settings and a rule file to the host --------------------------

// A device configured the way the host does it: settings document, rule
// file under ./ini/ of a scratch working directory, then rounds.
class FromSettings : public Evaluation {
 protected:
  // These two values fit the rule files the tests write: ini/31.ini for mode 1 and
  // ini/mobile/meter.ini for mode 3.
  FromSettings() {
    dev.data_id = 31;
    dev.device_type = "meter";
  }
  void init(const char* settings) {
    const CapturedStdout quiet;
    // ASSERT returns from this function alone; the calling test goes on after a failed init().
    ASSERT_TRUE(dev.InitSetting(parse_json(settings)));
  }
  // The evaluation's calls of one round, and its log lines before "rvSize".
  std::vector<Call> round_checks(std::string* log = nullptr) {
    // Calls of earlier rounds are dropped first, so the result belongs to this round. Latches and
    // report settings in the device carry over.
    host.clear();
    const std::string out = round();
    if (log != nullptr) *log = out.substr(0, out.rfind("rvSize is "));
    return checks();
  }

  ScratchWorkingDir dir;
};

TEST_F(FromSettings, UnicomRoundsFollowTheAiSection) {
  dir.write("ini/31.ini",
            "[AI]\n"
            "in_v=2A2430401,输入电压\n"
            "out_v=2A2430411,输出电压\n"
            "byp_v=2A2430421,旁路电压\n"
            "[ALARM]\n"
            "in_v_hi=2A2430402,upper\n");
  init(R"({"appSetting": {"b_mode": 1}})");
  // With no last report the last value is 0, and 220.5 is outside the band of 1 around it, so the
  // first round reports.
  dev.bao_settings["2A2630401"] = {.abs_on = true, .abs_delta = 1};
  dev.values = {{"in_v", 220.5}, {"out_v", 230.25}};

  auto calls = round_checks();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].op + " " + calls[0].alarm_id + " " + calls[0].first_text,
            "check_threshold 2A2630401 输入电压");
  EXPECT_EQ(calls[0].value, 220.5F);
  EXPECT_EQ(calls[1].op + " " + calls[1].key, "ao_report 2A2430401");
  EXPECT_EQ(calls[1].value, 220.5F);
  EXPECT_EQ(calls[2].op + " " + calls[2].alarm_id + " " + calls[2].first_text,
            "check_threshold 2A2630411 输出电压");
  EXPECT_TRUE(dev.json_data_.isMember("byp_v"));  // no value: no check, a null member

  // Within the band of the last report: checked, not reported.
  dev.values["in_v"] = 221.0;
  // The last report left 220.5, so the band is 219.5 to 221.5 and 221 is inside it.
  calls = round_checks();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].value, 221.0F);
  EXPECT_EQ(calls[1].alarm_id, "2A2630411");
}

TEST_F(FromSettings, MobileRoundsFollowTheAlarmSectionWithAndWithoutValues) {
  dir.write("ini/mobile/meter.ini",
            "[ALARM]\n"
            "vin_hi=2A2430401,upper\n"
            "vin_lo=2A2430402,lower\n"
            "vin=2A2430403\n");
  // 2A2430403 has no entry here, so its level reads as 0 and its rule is logged without a check.
  dev.alarm_levels = {{"2A2430401", 2}, {"2A2430402", 1}};
  dev.alarm_thresholds = {{"2A2430401", 250.0F}, {"2A2430402", 180.0F}};
  // b_mode comes as text here and as a number in the other settings tests; both forms select the
  // walk.
  init(R"({"appSetting": {"b_mode": "3"},
           "thresholdSetting": {"2A2430401": {"SignalName": "输入过压", "NMAlarmID": "0406",
                                              "ID": "2A2430401", "SignalNumber": 1}}})");
  struct Case {
    const char* name;
    std::map<std::string, double> values;
    const char* shown;
    bool over, under;
  };
  // 260 is above the upper limit 250 and not below 180. Null is below both limits, so the lower
  // alarm comes on when there are no values at all.
  const Case cases[] = {
      {"a value above the limit", {{"vin", 260.0}}, "260.0", true, false},
      {"an empty value table: null orders below every number", {}, "null", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev.values = c.values;
    dev.json_data_ = Json::Value();
    std::string log;
    const auto calls = round_checks(&log);

    const std::string shown = c.shown;
    // Key order puts vin before vin_hi and vin_lo. Its rule has no comma, so the whole text
    // appears both as the id and as the comparison word.
    EXPECT_EQ(log, "dataName:vin alarmId:2A2430403 alarmComp:2A2430403 level:0 realvalue:" + shown +
                       " vs 0\n"
                       "dataName:vin alarmId:2A2430401 alarmComp:upper level:2 realvalue:" +
                       shown +
                       " vs 250\n"
                       "dataName:vin alarmId:2A2430402 alarmComp:lower level:1 realvalue:" +
                       shown + " vs 180\n");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].level, 2);
    EXPECT_EQ(calls[0].key, "2A2430401");
    EXPECT_EQ(calls[0].first_text, "输入过压");
    // NMAlarmID, ID and SignalNumber from the settings, each followed by a semicolon, come before
    // the value. 2A2430402 has no settings entry, so its name is empty and its text is the value
    // alone.
    EXPECT_EQ(calls[0].second_text, "0406;2A2430401;1;" + shown);
    EXPECT_EQ(calls[0].condition, c.over);
    EXPECT_EQ(calls[1].level, 1);
    EXPECT_EQ(calls[1].key, "2A2430402");
    EXPECT_EQ(calls[1].first_text, "");
    EXPECT_EQ(calls[1].second_text, shown);
    EXPECT_EQ(calls[1].condition, c.under);
  }
  // The rule without a level grew the host maps by a zero entry.
  EXPECT_EQ(dev.alarm_levels.at("2A2430403"), 0);
  EXPECT_EQ(dev.alarm_thresholds.at("2A2430403"), 0.0F);
}

TEST_F(FromSettings, LimitTableRoundsLatchAcrossRounds) {
  // Limits, recover values and levels are given partly as text and partly as numbers, and both
  // forms are read. The alarm ids are ID with 001 added for the upper limit and 003 for the lower
  // one.
  init(R"({"appSetting": {"b_mode": 5},
           "thresholdSetting": {"any": {"ID": "2A2430", "SignalName": "vin",
             "UpValue": "240", "UpReconverValue": 230, "UpAlarmLevel": "2",
             "LowValue": 180, "LowReconverValue": "190", "LowAlarmLevel": 1}}})");
  struct Step {
    double vin;
    std::vector<std::string> reported;  // alarm id, state and text per check
  };
  // 235 and 185 lie between limit and recover value and keep the state they find. 175 does two
  // things in one round: it is under 230 and ends the upper alarm, and under 180 and starts the
  // lower one. 190 reaches the lower recover value and ends that alarm.
  const Step steps[] = {
      {245, {"2A2430001+ 当前值245高于阈值:240", "2A2430003- "}},
      {235, {"2A2430001+ 当前值235高于阈值:240", "2A2430003- "}},
      {175, {"2A2430001- ", "2A2430003+ 当前值175低于阈值:180"}},
      {185, {"2A2430001- ", "2A2430003+ 当前值185低于阈值:180"}},
      {190, {"2A2430001- ", "2A2430003- "}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.vin);
    dev.values["vin"] = step.vin;
    std::vector<std::string> reported;
    for (const Call& c : round_checks()) {
      EXPECT_EQ(c.key, "vin");
      reported.push_back(c.alarm_id + (c.condition ? "+ " : "- ") + c.second_text);
    }
    EXPECT_EQ(reported, step.reported);
  }
}

}  // namespace
