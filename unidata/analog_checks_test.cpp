// Analog checks of a data device: the latch of a limit table and the report
// bands, observed through the host calls they make.
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/json_device.h"
#include "testing/recording_services.h"

namespace {

using ryv::testing::Call;
using ryv::testing::JsonDevice;
using ryv::testing::RecordingServices;
using BAOSetting = RyvVDevice::BAOSetting;

// Ordered comparisons with NaN are false, so neither reaching a limit nor reaching a recover value
// can hold for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Host services that also note what the device's report settings held when
// the host was told of a report.
class ReportProbe : public RecordingServices {
 public:
  // Copies the settings before recording the call, so a test can tell whether the device updated
  // them before or after telling the host. at() throws when key has no entry, so a report needs
  // settings under the signal's own key.
  bool ao_report(RyvVDevice& dev, const std::string& key, float value) override {
    seen_at_report = dev.bao_settings.at(key);
    return RecordingServices::ao_report(dev, key, value);
  }
  // A copy, so later changes in the device do not reach it. It keeps the settings of the last
  // report, and host.clear() does not reset it.
  BAOSetting seen_at_report{};
};

class AnalogChecks : public ::testing::Test {
 protected:
  AnalogChecks() { dev.set_services(&host); }
  ReportProbe host;
  JsonDevice dev;
};

// ---- limit tables ----------------------------------------------------------

struct Step {
  double value;
  const char* value_text;
  bool active;
  const char* alarm_text;
};

// One table entry driven through a row of values. Each step starts from the latch the step before
// it left, so the order of the steps is part of the case.
struct LatchCase {
  const char* name;
  bool upper;
  // 220.3F is about 220.300003, and the double 220.3 becomes the same number once narrowed to
  // float, which is why the single precision case trips at its first step.
  float limit, recover;
  std::vector<Step> steps;
};

TEST_F(AnalogChecks, LimitRuleLatchesWithHysteresis) {
  // Both ends count as reached. In the first case 235 stays off, 240 switches on, 235 stays on
  // because it is still above 230, 230 switches off, and 231 stays off because it is below 240.
  // With limit 240 and recover 250, the value 245 satisfies whichever test applies, so the latch
  // flips on each call.
  const LatchCase cases[] = {
      {"upper",
       true,
       240,
       230,
       {{235, "235", false, ""},
        {240, "240", true, "当前值240高于阈值:240"},
        {235, "235", true, "当前值235高于阈值:240"},
        {230, "230", false, ""},
        {231, "231", false, ""}}},
      {"lower",
       false,
       180,
       190,
       {{181, "181", false, ""},
        {180, "180", true, "当前值180低于阈值:180"},
        {185, "185", true, "当前值185低于阈值:180"},
        {190, "190", false, ""}}},
      {"recover on the wrong side flips every call",
       true,
       240,
       250,
       {{245, "245", true, "当前值245高于阈值:240"},
        {245, "245", false, ""},
        {245, "245", true, "当前值245高于阈值:240"},
        {245, "245", false, ""}}},
      {"single precision: the value reaches a limit it is below in double",
       true,
       220.3F,
       200,
       {{220.3, "220.300003", true, "当前值220.300003高于阈值:220.300003"},
        {245.5, "245.5", true, "当前值245.5高于阈值:220.300003"},
        {200, "200", false, ""}}},
      {"NaN leaves an upper latch as it was",
       true,
       240,
       230,
       {{kNaN, "nan", false, ""},
        {245, "245", true, "当前值245高于阈值:240"},
        {kNaN, "nan", true, "当前值nan高于阈值:240"},
        {230, "230", false, ""}}},
      {"NaN leaves a lower latch as it was",
       false,
       180,
       190,
       {{kNaN, "nan", false, ""},
        {170, "170", true, "当前值170低于阈值:180"},
        {kNaN, "nan", true, "当前值nan低于阈值:180"},
        {190, "190", false, ""}}},
  };
  for (const LatchCase& c : cases) {
    // Built once for each case, outside the step loop: the fourth element of the rule is the
    // latch, and it has to survive from one step to the next.
    std::map<std::string, LimitRule> table{{"in_v", {"ALM001", c.limit, c.recover, false, 3}}};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(::testing::Message() << c.name << ", step " << i);
      dev.json_data_["in_v"] = step.value;
      host.clear();
      dev.CheckSignalThresholdMap(table, c.upper);
      // The host is called once at each step, with the alarm off as well as on.
      ASSERT_EQ(host.calls.size(), 1U);
      const Call& call = host.calls[0];
      EXPECT_EQ(call.op, "check_threshold_bool");
      EXPECT_EQ(call.level, 3);
      EXPECT_EQ(call.key, "in_v");
      EXPECT_EQ(call.alarm_id, "ALM001");
      EXPECT_EQ(call.first_text, step.value_text);
      EXPECT_EQ(call.second_text, step.alarm_text);
      EXPECT_EQ(call.condition, step.active);
      EXPECT_EQ(call.instance, 1);
      EXPECT_EQ(std::get<3>(table.at("in_v")), step.active);
    }
  }
}

TEST_F(AnalogChecks, LimitRulesOfSignalsWithoutANumberAreSkipped) {
  // a_int starts off and e_real starts on, so each has to change: 245 reaches 240, and 100 is
  // under the recover value 230. The rules between them must keep the latch written here.
  std::map<std::string, LimitRule> table{
      {"a_int", {"A", 240, 230, false, 1}},    {"b_text", {"B", 240, 230, true, 1}},
      {"c_missing", {"C", 240, 230, true, 1}}, {"d_bool", {"D", 240, 230, false, 1}},
      {"e_real", {"E", 240, 230, true, 1}},
  };
  dev.json_data_["a_int"] = 245;
  dev.json_data_["b_text"] = "245";
  dev.json_data_["d_bool"] = true;
  dev.json_data_["e_real"] = 100.0;
  dev.CheckSignalThresholdMap(table, true);

  // Two calls for five rules, in the key order of the map. An integer counts as a number; a
  // numeric text and a boolean do not.
  ASSERT_EQ(host.calls.size(), 2U);
  EXPECT_EQ(host.calls[0].key, "a_int");
  EXPECT_TRUE(host.calls[0].condition);
  EXPECT_EQ(host.calls[1].key, "e_real");
  EXPECT_FALSE(host.calls[1].condition);
  // A skipped rule keeps its latch: an alarm that was on stays on while its signal has no usable
  // value.
  EXPECT_TRUE(std::get<3>(table.at("b_text")));
  EXPECT_TRUE(std::get<3>(table.at("c_missing")));
  EXPECT_FALSE(std::get<3>(table.at("d_bool")));
  EXPECT_FALSE(dev.json_data_.isMember("c_missing"));  // a look-up adds nothing
}

TEST_F(AnalogChecks, EmptyTableOrEmptyValuesMakeNoCall) {
  std::map<std::string, LimitRule> empty;
  dev.json_data_["in_v"] = 245.0;
  dev.CheckSignalThresholdMap(empty, true);

  JsonDevice fresh;  // json_data_ is null until something fills it
  fresh.set_services(&host);
  std::map<std::string, LimitRule> table{{"in_v", {"A", 240, 230, true, 1}}};
  fresh.CheckSignalThresholdMap(table, false);

  EXPECT_TRUE(host.calls.empty());
  // The pass must leave a null document null: a look-up through JsonCpp's non-const operator[]
  // would turn it into an object.
  EXPECT_TRUE(fresh.json_data_.isNull());
  EXPECT_TRUE(std::get<3>(table.at("in_v")));
}

// ---- report bands ----------------------------------------------------------

// Fields compared as one, for readable failures.
auto fields(const BAOSetting& s) {
  return std::make_tuple(s.abs_on, s.abs_delta, s.pct_on, s.pct_delta, s.period_on,
                         s.period_minutes, s.last_time, s.last_value);
}

// Turns a whole settings table into comparable values. Keys are compared too, so an entry that was
// added or lost shows as a difference.
std::map<std::string, decltype(fields(BAOSetting{}))> all_fields(
    const std::map<std::string, BAOSetting>& settings) {
  std::map<std::string, decltype(fields(BAOSetting{}))> out;
  for (const auto& [key, s] : settings) out.emplace(key, fields(s));
  return out;
}

struct ReportCase {
  const char* name;
  std::map<std::string, BAOSetting> before;  // keys "SIG" (signal) and "MID" (settings)
  float value;
  bool due;
};

TEST_F(AnalogChecks, ReportIsDueWhenTheValueLeavesABandOrThePeriodPasses) {
  // The period cases place last_time 3600 s before this moment: a period of 1 minute (60 s) has
  // passed, one of 120 minutes (7200 s) has not.
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // The band runs from 95 to 105, ends included. With last_time at 7, a call that reports nothing
  // can be seen to leave the time alone.
  const BAOSetting abs5{.abs_on = true, .abs_delta = 5, .last_time = 7, .last_value = 100};
  const BAOSetting pct10{.pct_on = true, .pct_delta = 10, .last_time = 7, .last_value = 200};
  const float inf = std::numeric_limits<float>::infinity();
  // At 16777216 floats are 2 apart, so adding 1.5 rounds to 16777218, and that value is still
  // inside. For a last value of -100 the percentage bounds are -110 above and -90 below; no number
  // satisfies both, so even -100 is due. Without a last report the last value is 0, which shrinks
  // the percentage band to the single point 0.
  const ReportCase cases[] = {
      {"no settings under either key", {{"OTHER", abs5}}, 1000, false},
      {"settings key serves: inside the band", {{"MID", abs5}}, 104, false},
      {"settings key serves: beyond the band", {{"MID", abs5}}, 106, true},
      {"own entry wins over the settings key",
       {{"SIG", abs5}, {"MID", {.abs_on = true, .abs_delta = 1, .last_value = 100}}},
       104,
       false},
      {"absolute upper edge", {{"SIG", abs5}}, 105, false},
      {"absolute lower edge", {{"SIG", abs5}}, 95, false},
      {"just above the absolute band", {{"SIG", abs5}}, std::nextafter(105.0F, inf), true},
      {"just below the absolute band", {{"SIG", abs5}}, std::nextafter(95.0F, -inf), true},
      {"absolute band in single precision",
       {{"SIG", {.abs_on = true, .abs_delta = 1.5F, .last_value = 16777216.0F}}},
       16777218.0F,
       false},
      {"never reported, absolute band", {{"SIG", {.abs_on = true, .abs_delta = 5}}}, -5, false},
      {"never reported, beyond the absolute band",
       {{"SIG", {.abs_on = true, .abs_delta = 5}}},
       -5.5F,
       true},
      {"percentage upper edge", {{"SIG", pct10}}, 220, false},
      {"percentage lower edge", {{"SIG", pct10}}, 180, false},
      {"just above the percentage band", {{"SIG", pct10}}, std::nextafter(220.0F, inf), true},
      {"just below the percentage band", {{"SIG", pct10}}, std::nextafter(180.0F, -inf), true},
      // 1.5 * 115 / 100 and 1.5 * 85 / 100 in float are the bounds exactly;
      // dividing first, or in double, puts them elsewhere.
      {"percentage upper bound multiplies first",
       {{"SIG", {.pct_on = true, .pct_delta = 15, .last_value = 1.5F}}},
       1.725F,
       false},
      {"percentage lower bound multiplies first",
       {{"SIG", {.pct_on = true, .pct_delta = 15, .last_value = 1.5F}}},
       1.275F,
       false},
      {"never reported, percentage band: zero is inside",
       {{"SIG", {.pct_on = true, .pct_delta = 10}}},
       0,
       false},
      {"never reported, percentage band: any other value is due",
       {{"MID", {.pct_on = true, .pct_delta = 10}}},
       0.001F,
       true},
      {"negative last value: the percentage band is empty",
       {{"SIG", {.pct_on = true, .pct_delta = 10, .last_value = -100}}},
       -100,
       true},
      {"all switches off",
       {{"SIG", {.abs_delta = 0, .pct_delta = 0, .period_minutes = 0, .last_value = 100}}},
       1e6F,
       false},
      {"never reported, period", {{"SIG", {.period_on = true, .period_minutes = 1}}}, 1, true},
      {"period passed",
       {{"SIG", {.period_on = true, .period_minutes = 1, .last_time = now - 3600}}},
       1,
       true},
      {"period not yet passed",
       {{"SIG", {.period_on = true, .period_minutes = 120, .last_time = now - 3600}}},
       1,
       false},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    dev.bao_settings = c.before;
    auto expected = c.before;
    // A signal without an entry of its own gets a copy of the one under the settings key, whether
    // or not a report follows. With neither key present the table stays as it was.
    if (expected.count("SIG") == 0 && expected.count("MID") == 1) expected["SIG"] = expected["MID"];

    const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    const bool reported = dev.CheckAOReport("MID", "SIG", c.value);
    const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));

    EXPECT_EQ(reported, c.due);
    if (!c.due) {
      EXPECT_TRUE(host.calls.empty());
      EXPECT_EQ(all_fields(dev.bao_settings), all_fields(expected));
      continue;
    }
    const BAOSetting& sig = dev.bao_settings.at("SIG");
    EXPECT_GE(sig.last_time, t0);
    EXPECT_LE(sig.last_time, t1);
    expected["SIG"].last_value = c.value;
    // Taken from the device after the range check above, so the full comparison can demand that
    // nothing but last_value and last_time changed, and that the MID entry did not change at all.
    expected["SIG"].last_time = sig.last_time;
    EXPECT_EQ(all_fields(dev.bao_settings), all_fields(expected));
    ASSERT_EQ(host.calls.size(), 1U);
    EXPECT_EQ(host.calls[0].op, "ao_report");
    EXPECT_EQ(host.calls[0].key, "SIG");
    EXPECT_EQ(host.calls[0].value, c.value);
    EXPECT_EQ(fields(host.seen_at_report), fields(sig));  // updated before the host hears
  }
}

TEST_F(AnalogChecks, PeriodIsMeasuredInFloatSeconds) {
  // Near today's times a float holds whole seconds in steps of 128. With the
  // last report 63 s before a step B, it reads as B; 65 s later reads as
  // B + 128, which the present time (before B + 192) does not pass, although
  // the exact sum B + 2 lies in the past almost always.
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const float t = static_cast<float>(now);
  // Floats have 24 significant bits, so from 2^30 up to 2^31 seconds they are 2^7 = 128 apart. The
  // numbers below depend on that spacing, and ASSERT stops the test when it differs.
  ASSERT_EQ(std::nextafter(t, std::numeric_limits<float>::infinity()) - t, 128.0F);
  const std::uint32_t step = now - now % 128;
  // 65.0F / 60.0F minutes are 65 s. Both band switches are off, so a report could come from the
  // period alone.
  dev.bao_settings["SIG"] = {
      .period_on = true, .period_minutes = 65.0F / 60.0F, .last_time = step - 63, .last_value = 1};
  EXPECT_FALSE(dev.CheckAOReport("MID", "SIG", 1));
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
