// The operator's choice of signal values for the configured rules. Off, the
// device writes and calls exactly what the template alone does; on, the
// rules of modes 1, 3 and 5 see the round's signals, and a refused signal
// is taken away rather than left at an old value.
#include <cstddef>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "line/le_bytes.h"
#include "nxr/nxr.h"
#include "testing/captured_stdout.h"
#include "testing/nxr_lists.h"
#include "testing/recording_services.h"
#include "testing/scratch_dir.h"

namespace {

using ryv::testing::Call;
using ryv::testing::CapturedStdout;
using ryv::testing::kNxrSignalNames;
using ryv::testing::RecordingServices;
using ryv::testing::ScratchWorkingDir;

// The NXR as the template alone makes it: the hooks this choice overrides
// are the template's again, so it shows the behaviour the switch must keep.
class TemplateNxr : public NXR {
 public:
  bool InitSetting(const Json::Value& settings) override {
    return UniDataDevice::InitSetting(settings);
  }
  void GenJsonData() override { UniDataDevice::GenJsonData(); }
};

// Record offsets of the signals the rules below watch.
constexpr std::size_t kInVa = 4, kOutIa = 28, kDcV = 40;

// One round's values of the watched signals; the others hold 1.0 .. 11.0.
struct Round {
  float in_va, out_ia, dc_v;
};

// The sites of the three modes, one data id each: mode 1 and mode 3 rule
// files under ./ini/, mode 5 limits in the settings.
constexpr unsigned kUnicomId = 11, kMobileId = 13, kLimitsId = 15;

void write_rule_files(const ScratchWorkingDir& dir) {
  dir.write("ini/11.ini",
            "[AI]\nin_va=2A2430401,输入电压A\ndc_v=2A2440401,直流电压\n"
            "[ALARM]\nin_va_high=2A2430401,upper\n");
  dir.write("ini/13.ini", "[ALARM]\nout_ia_high=2A2450101,upper\nin_va_low=2A2430301,lower\n");
}

unsigned data_id_of(int mode) { return mode == 1 ? kUnicomId : mode == 3 ? kMobileId : kLimitsId; }

// The settings of `mode`, with "signal_values" the `choice` given.
using Choice = std::optional<Json::Value>;
Json::Value settings_for(int mode, const Choice& choice) {
  Json::Value doc;
  doc["appSetting"]["b_mode"] = mode;
  if (choice) doc["appSetting"]["signal_values"] = *choice;
  if (mode == 3) {
    Json::Value& desc = doc["thresholdSetting"]["2A2450101"];
    desc["SignalName"] = "输出电流过高";
    desc["NMAlarmID"] = "0406101";
    desc["ID"] = "13";
    desc["SignalNumber"] = "1";
  }
  if (mode == 5) {
    Json::Value& limit = doc["thresholdSetting"]["dc"];
    limit["ID"] = "2A2460";
    limit["SignalName"] = "dc_v";
    limit["UpValue"] = 440;
    limit["UpReconverValue"] = 430;
    limit["UpAlarmLevel"] = 2;
  }
  return doc;
}

// The host's maps: mode 3 levels and thresholds, mode 1 report bands (an
// absolute band of 5 for the input voltage, 1.5 % for the DC voltage, under
// the companion ids that serve the signals' own).
void fill_host_maps(NXR& dev, int mode) {
  dev.data_id = data_id_of(mode);
  dev.alarm_levels = {{"2A2450101", 2}, {"2A2430301", 1}};
  dev.alarm_thresholds = {{"2A2450101", 30.0F}, {"2A2430301", 180.0F}};
  RyvVDevice::BAOSetting abs_band{}, pct_band{};
  abs_band.abs_on = true;
  abs_band.abs_delta = 5.0F;
  pct_band.pct_on = true;
  pct_band.pct_delta = 1.5F;
  dev.bao_settings = {{"2A2630401", abs_band}, {"2A2640401", pct_band}};
}

void complete_round(NXR& dev, const Round& r) {
  for (std::size_t i = 0; i < 11; ++i)
    ryv::put_le_float(dev.record_bytes() + (i == 10 ? 51 : 4 + 4 * i), static_cast<float>(i + 1));
  ryv::put_le_float(dev.record_bytes() + kInVa, r.in_va);
  ryv::put_le_float(dev.record_bytes() + kOutIa, r.out_ia);
  ryv::put_le_float(dev.record_bytes() + kDcV, r.dc_v);
  dev.RoundDone();
}

// What a device wrote and asked of its host, from its settings to its last round.
struct Transcript {
  bool accepted = false;
  std::string out;
  std::vector<Call> calls;
};

Transcript play(NXR& dev, int mode, const Choice& choice, const std::vector<Round>& rounds) {
  RecordingServices host;
  dev.set_services(&host);
  fill_host_maps(dev, mode);
  Transcript t;
  const CapturedStdout captured;
  t.accepted = dev.InitSetting(settings_for(mode, choice));
  for (const Round& r : rounds) complete_round(dev, r);
  t.out = captured.text();
  t.calls = host.calls;
  dev.set_services(nullptr);
  return t;
}

// The calls of the configured rules: the built-in status rules left out.
std::vector<Call> configured_calls(const std::vector<Call>& calls) {
  std::vector<Call> kept;
  for (const Call& c : calls)
    if (c.op == "check_threshold" || c.op == "ao_report" ||
        (c.op == "check_threshold_bool" && c.key.rfind("NXR_", 0) != 0))
      kept.push_back(c);
  return kept;
}

// Rounds that cross every threshold above, up and down again.
const std::vector<Round> kCrossing = {
    {220.0F, 12.5F, 432.5F}, {223.0F, 30.0F, 440.0F}, {226.0F, 31.5F, 435.0F},
    {226.0F, 12.5F, 430.0F}, {170.0F, 12.5F, 435.0F},
};

class SignalValues : public ::testing::Test {
 protected:
  void SetUp() override { write_rule_files(dir); }
  const ScratchWorkingDir dir{"nxr-signal-values"};
};

TEST_F(SignalValues, OffEveryModeWritesAndCallsWhatTheTemplateAloneDoes) {
  const Choice offs[] = {std::nullopt, false, Json::Value(Json::nullValue)};
  for (int mode : {1, 3, 5})
    for (const Choice& off : offs) {
      NXR dev;
      TemplateNxr reference;
      const Transcript got = play(dev, mode, off, kCrossing);
      const Transcript expected = play(reference, mode, std::nullopt, kCrossing);
      EXPECT_TRUE(got.accepted);
      const std::string shown = off ? off->toStyledString() : "absent";
      EXPECT_EQ(got.out, expected.out) << "mode " << mode << ", " << shown;
      EXPECT_EQ(got.calls, expected.calls) << "mode " << mode << ", " << shown;
    }
}

TEST_F(SignalValues, OffTheRulesSeeNoValuesAsTheTemplateLeavesThem) {
  NXR unicom, mobile, limits;
  EXPECT_THAT(configured_calls(play(unicom, 1, false, kCrossing).calls), ::testing::IsEmpty());
  EXPECT_THAT(configured_calls(play(limits, 5, false, kCrossing).calls), ::testing::IsEmpty());
  // Mode 3 names the signal by the key up to its first "_" and compares a
  // JSON null, which orders below every number.
  const Transcript t = play(mobile, 3, false, {kCrossing[2]});
  EXPECT_THAT(t.out, ::testing::HasSubstr("dataName:out alarmId:2A2450101 alarmComp:upper "
                                          "level:2 realvalue:null vs 30\n"));
  const auto calls = configured_calls(t.calls);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].alarm_id, "2A2430301");
  EXPECT_TRUE(calls[0].condition);  // lower
  EXPECT_EQ(calls[1].second_text, "0406101;13;1;null");
  EXPECT_FALSE(calls[1].condition);  // upper
}

Call threshold(const char* id, const char* name, float value) {
  return {.op = "check_threshold", .level = 1, .alarm_id = id, .first_text = name, .value = value};
}
Call report(const char* key, float value) {
  return {.op = "ao_report", .key = key, .value = value};
}
Call flag(int level, const char* key, const char* id, const char* first, const char* second,
          bool raised) {
  return {.op = "check_threshold_bool",
          .level = level,
          .key = key,
          .alarm_id = id,
          .first_text = first,
          .second_text = second,
          .condition = raised,
          .instance = 1};
}

TEST_F(SignalValues, OnEachModesRulesSeeTheRoundsSignals) {
  struct Case {
    const char* what;
    int mode;
    std::vector<Call> expected;
  };
  const Case cases[] = {
      {"mode 1: the companion id's check every round; a report when the value leaves its band "
       "(dc_v 1.5 %, in_va 5 V) around the last reported one",
       1,
       {threshold("2A2640401", "直流电压", 432.5F), report("2A2440401", 432.5F),
        threshold("2A2630401", "输入电压A", 220.0F), report("2A2430401", 220.0F),
        threshold("2A2640401", "直流电压", 440.0F), report("2A2440401", 440.0F),
        threshold("2A2630401", "输入电压A", 223.0F),  // inside 220 ± 5
        threshold("2A2640401", "直流电压", 435.0F),   // inside 440 ± 1.5 %
        threshold("2A2630401", "输入电压A", 226.0F), report("2A2430401", 226.0F),
        threshold("2A2640401", "直流电压", 430.0F), report("2A2440401", 430.0F),
        threshold("2A2630401", "输入电压A", 226.0F), threshold("2A2640401", "直流电压", 435.0F),
        threshold("2A2630401", "输入电压A", 170.0F), report("2A2430401", 170.0F)}},
      {"mode 3: out_ia above 30 A raises, at or below clears; in_va below 180 V raises",
       3,
       {flag(1, "2A2430301", "2A2430301", "", "220.0", false),
        flag(2, "2A2450101", "2A2450101", "输出电流过高", "0406101;13;1;12.5", false),
        flag(1, "2A2430301", "2A2430301", "", "223.0", false),
        flag(2, "2A2450101", "2A2450101", "输出电流过高", "0406101;13;1;30.0", false),
        flag(1, "2A2430301", "2A2430301", "", "226.0", false),
        flag(2, "2A2450101", "2A2450101", "输出电流过高", "0406101;13;1;31.5", true),
        flag(1, "2A2430301", "2A2430301", "", "226.0", false),
        flag(2, "2A2450101", "2A2450101", "输出电流过高", "0406101;13;1;12.5", false),
        flag(1, "2A2430301", "2A2430301", "", "170.0", true),
        flag(2, "2A2450101", "2A2450101", "输出电流过高", "0406101;13;1;12.5", false)}},
      {"mode 5: dc_v raises at 440 V and recovers only at 430 V",
       5,
       {flag(2, "dc_v", "2A2460001", "432.5", "", false),
        flag(2, "dc_v", "2A2460001", "440", "当前值440高于阈值:440", true),
        flag(2, "dc_v", "2A2460001", "435", "当前值435高于阈值:440", true),
        flag(2, "dc_v", "2A2460001", "430", "", false),
        flag(2, "dc_v", "2A2460001", "435", "", false)}},
  };
  for (const Case& c : cases) {
    NXR dev;
    const Transcript t = play(dev, c.mode, true, kCrossing);
    EXPECT_TRUE(t.accepted) << c.what;
    EXPECT_EQ(configured_calls(t.calls), c.expected) << c.what;
  }
}

TEST_F(SignalValues, OnMode3LogsTheValueItCompares) {
  NXR dev;
  const Transcript t = play(dev, 3, true, {kCrossing[2]});
  EXPECT_THAT(t.out, ::testing::HasSubstr("dataName:out_ia alarmId:2A2450101 alarmComp:upper "
                                          "level:2 realvalue:31.5 vs 30\n"));
}

// What Get_Value answers for `name`, as the double the table must hold.
double queried(const NXR& dev, const char* name) { return dev.Get_Value(0, name); }

TEST_F(SignalValues, OnTheTableHoldsExactlyWhatTheQueryAnswersAsReals) {
  NXR dev;
  {
    const CapturedStdout quiet;
    ASSERT_TRUE(dev.InitSetting(settings_for(5, true)));
  }
  // Values no double prints short, a NaN, an infinity, and dc_v2 off alignment.
  const float values[11] = {220.1F,
                            219.7F,
                            0.1F,
                            -3.3F,
                            std::numeric_limits<float>::denorm_min(),
                            1e30F,
                            12.3F,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            432.7F,
                            2.3F};
  for (std::size_t i = 0; i < 11; ++i)
    ryv::put_le_float(dev.record_bytes() + (i == 10 ? 51 : 4 + 4 * i), values[i]);
  {
    const CapturedStdout quiet;
    dev.RoundDone();
  }
  ASSERT_EQ(dev.json_data_.size(), 11U);
  for (const char* name : kNxrSignalNames) {
    const Json::Value& v = dev.json_data_[name];
    EXPECT_EQ(v.type(), Json::realValue) << name;
    const double expected = queried(dev, name);
    if (expected != expected)
      EXPECT_NE(v.asDouble(), v.asDouble()) << name;  // NaN
    else
      EXPECT_EQ(v.asDouble(), expected) << name;
  }
}

TEST_F(SignalValues, OnASignalTheQueryRefusesIsRemovedNotKept) {
  NXR dev;
  {
    const CapturedStdout quiet;
    ASSERT_TRUE(dev.InitSetting(settings_for(5, true)));
    complete_round(dev, kCrossing[0]);
  }
  dev.json_data_["other"] = 1.5;  // not a signal of the record: not the device's to remove
  ASSERT_TRUE(dev.json_data_.isMember("dc_v"));

  dev.round_time = boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(61);
  dev.GenJsonData();  // the query answers 数据已超时
  for (const char* name : kNxrSignalNames) EXPECT_FALSE(dev.json_data_.isMember(name)) << name;
  EXPECT_EQ(dev.json_data_["other"], 1.5);

  dev.round_time = boost::posix_time::second_clock::local_time();
  dev.GenJsonData();
  EXPECT_EQ(dev.json_data_["dc_v"], 432.5);
  dev.data_ready = false;
  dev.GenJsonData();  // 数据未就绪
  EXPECT_FALSE(dev.json_data_.isMember("dc_v"));
}

TEST_F(SignalValues, OnlyTrueOrFalseIsTakenAndAnythingElseRefusesTheSettings) {
  struct Case {
    const char* document;
    bool accepted, on;
    const char* error;  // on standard error; "" for none
  };
  const Case cases[] = {
      {R"({"appSetting": {"b_mode": 5}})", true, false, ""},
      {R"({"appSetting": {"b_mode": 5, "signal_values": false}})", true, false, ""},
      {R"({"appSetting": {"b_mode": 5, "signal_values": null}})", true, false, ""},
      {R"({"appSetting": {"b_mode": 5, "signal_values": true}})", true, true, ""},
      {R"({"appSetting": 5, "signal_values": true})", true, false, ""},
      {R"({"appSetting": {"b_mode": 5, "signal_values": "true"}})", false, false,
       "device 15: setting \"appSetting.signal_values\" must be true or false, not \"true\"\n"},
      {R"({"appSetting": {"b_mode": 5, "signal_values": 1}})", false, false,
       "device 15: setting \"appSetting.signal_values\" must be true or false, not 1\n"},
      {R"({"appSetting": {"b_mode": 5, "signal_values": [true]}})", false, false,
       "device 15: setting \"appSetting.signal_values\" must be true or false, not [true]\n"},
  };
  for (const bool before : {false, true})
    for (const Case& c : cases) {
      NXR dev;
      dev.data_id = kLimitsId;
      dev.signal_values_ = before;
      Json::Value doc;
      std::istringstream(c.document) >> doc;
      const CapturedStdout quiet;
      const CapturedStdout errors(std::cerr);
      EXPECT_EQ(dev.InitSetting(doc), c.accepted) << c.document;
      EXPECT_EQ(errors.text(), c.error) << c.document;
      // A refused document leaves the choice as it was.
      EXPECT_EQ(dev.signal_values_, c.accepted ? c.on : before) << c.document << before;
    }
}

TEST_F(SignalValues, SwitchedOffAgainTheRulesSeeNoValues) {
  NXR dev;
  RecordingServices host;
  dev.set_services(&host);
  const CapturedStdout quiet;
  ASSERT_TRUE(dev.InitSetting(settings_for(5, true)));
  complete_round(dev, kCrossing[1]);
  ASSERT_EQ(configured_calls(host.calls).size(), 1U);

  ASSERT_TRUE(dev.InitSetting(settings_for(5, false)));
  host.clear();
  complete_round(dev, kCrossing[1]);
  EXPECT_THAT(configured_calls(host.calls), ::testing::IsEmpty());
  for (const char* name : kNxrSignalNames) EXPECT_FALSE(dev.json_data_.isMember(name)) << name;
}

}  // namespace
