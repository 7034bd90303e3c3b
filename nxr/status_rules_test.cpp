// The built-in status rules, checked against the status bytes that should
// trigger them and the reports the host receives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nxr/nxr.h"
#include "testing/recording_services.h"

namespace {

using ryv::testing::Call;
using ryv::testing::RecordingServices;
using ::testing::ElementsAre;

// What each report must carry, in report order: the whole rule table,
// written out here on its own. The last row's instance is rule_seq, 1 when a
// round runs the rules. The texts reach the host byte for byte (full-width
// parentheses and blanks included).
struct Row {
  // Index into record_bytes() of the byte the rule tests. Two rows may share one: 87 serves both
  // NXR_6 and NXR_7, told apart by code.
  std::size_t offset;
  // Matched by equality: 240 in these rows except NXR_1 (3) and NXR_7 (241).
  std::uint8_t code;
  const char* key;
  // Not unique: 2A2420801, for one, belongs to NXR_38 and NXR_39, and the instance separates the
  // two reports.
  const char* alarm_id;
  unsigned short instance;
  const char* first_text;
  const char* second_text;
};

// The order is part of the expectation, since the tests pair report i with row i. The row that
// takes rule_seq has to stay last.
constexpr Row kRows[] = {
    {82, 3, "NXR_1", "2A2430401", 1, "不同步故障告警", "不同步故障告警"},
    {83, 240, "NXR_2", "2A2417001", 1, "输出电源中断告警", "主路电压异常"},
    {84, 240, "NXR_3", "2A2430801", 1, "UPS整流器故障告警", "整流器故障告警"},
    {85, 240, "NXR_4", "2A2430701", 1, "UPS逆变器故障告警", "逆变器故障告警"},
    {86, 240, "NXR_5", "2A2215E04", 1, "旁路电源线电压过高", "旁路状态（电压或频率）超限"},
    {87, 240, "NXR_6", "2A2227402", 1, "蓄电池组总电压过低", "电池组1 低于下限（关机点）"},
    {87, 241, "NXR_7", "2A2227404", 1, "蓄电池组总电压过高", "电池组1 高于上限（电压过高 ）"},
    {102, 240, "NXR_22", "2A2431C01", 1, "风机故障告警", "风扇故障告警"},
    {103, 240, "NXR_23", "2A2240104", 1, "设备温度过高", "温度过高告警"},
    {104, 240, "NXR_24", "2A2433701", 1, "即将停机告警", "紧急关机"},
    {108, 240, "NXR_28", "2A2415401", 1, "旁路电源故障告警", "旁路故障告警"},
    {118, 240, "NXR_38", "2A2420801", 1, "电池组接触器故障告警", "电池组1接触器故障"},
    {119, 240, "NXR_39", "2A2420801", 2, "电池组接触器故障告警", "电池组2接触器故障"},
    {120, 240, "NXR_40", "2A2433801", 1, "电池变换器告警", "电池组1变换器故障"},
    {121, 240, "NXR_41", "2A2433801", 2, "电池变换器告警", "电池组2变换器故障"},
    {130, 240, "NXR_52", "2A2227204", 1, "电池组1温度过高", "电池组1温度过高"},
    {131, 240, "NXR_53", "2A2227204", 2, "电池组2温度过高", "电池组2温度过高"},
    {140, 240, "NXR_62", "2A2410B01", 1, "主机输入熔丝故障告警", "主路熔丝断"},
    {149, 240, "NXR_71", "2A2410C01", 1, "主机输出熔丝故障告警", "输出熔丝断"},
    {153, 240, "NXR_75", "2A2211004", 1, "输出相电压过高", "交流输出过压"},
    {154, 240, "NXR_76", "2A2211804", 1, "交流输出电流过高", "逆变器过流"},
    {160, 240, "NXR_82", "2A2400201", 1, "通信故障告警", "整流通讯故障"},
    {161, 240, "NXR_83", "2A2400201", 2, "通信故障告警", "逆变通讯故障"},
    {168, 240, "NXR_90", "2A2220105", 1, "逆变器输入电压异常", "输出电压异常"},
};
// Counted from this list rather than from the device's table, so a rule added to or dropped from
// that table alone fails the size checks below.
constexpr std::size_t kRuleCount = std::size(kRows);

// One device wired to one recording host. Neither the record nor the recorded calls are reset
// between runs, so the tests below make a new Rig for each case.
struct Rig {
  Rig() { dev.set_services(&host); }

  // Runs the rules once, as a round does, over a zero record with `bytes` set.
  std::vector<Call> run(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
    for (const auto& [offset, value] : bytes) dev.record_bytes()[offset] = value;
    // The run advances rule_seq; starting from 1 makes the last report's instance agree with its
    // row.
    dev.rule_seq = 1;
    dev.RunCheckThreshold();
    return host.of("check_threshold_bool");
  }

  // Declared before dev, so it is destroyed after the device that points to it.
  RecordingServices host;
  NXR dev;
};

// Keys of the raised reports in the order they arrived, so comparing the result checks order as
// well as membership.
std::vector<std::string> true_keys(const std::vector<Call>& reports) {
  std::vector<std::string> keys;
  for (const Call& c : reports)
    if (c.condition) keys.push_back(c.key);
  return keys;
}

TEST(StatusRules, ZeroRecordReportsEveryRuleFalseInOrder) {
  Rig rig;
  const auto reports = rig.run();
  ASSERT_EQ(reports.size(), kRuleCount);
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    EXPECT_EQ(reports[i].key, kRows[i].key) << i;
    EXPECT_EQ(reports[i].alarm_id, kRows[i].alarm_id) << i;
    EXPECT_EQ(reports[i].level, 1) << i;
    EXPECT_EQ(reports[i].instance, kRows[i].instance) << i;
    EXPECT_FALSE(reports[i].condition) << i;
    EXPECT_FALSE(reports[i].first_text.empty() || reports[i].second_text.empty()) << i;
  }
  EXPECT_EQ(rig.host.calls.size(), kRuleCount);  // nothing but the reports
  // The last rule reported 1 and then incremented the counter.
  EXPECT_EQ(rig.dev.rule_seq, 2);
  // The rules may read the record but not write it: after the run all sizeof(NXR_Data_t) bytes
  // must still be zero.
  const std::vector<unsigned char> zeros(sizeof(NXR_Data_t), 0);
  EXPECT_EQ(0, std::memcmp(rig.dev.record_bytes(), zeros.data(), zeros.size()));
}

TEST(StatusRules, EachRuleIsTriggeredByItsCodeAtItsOffsetAlone) {
  for (const Row& row : kRows) {
    // A new record for each row; otherwise the bytes set for earlier rows would raise their rules
    // here too.
    Rig rig;
    EXPECT_THAT(true_keys(rig.run({{row.offset, row.code}})), ElementsAre(row.key)) << row.key;
  }
}

// Values on both sides of a code must stay false: at offset 87, 239 and 242 raise nothing while
// 240 and 241 raise one rule each. Read as a signed char, 0xF0 would be -16 and never equal 240.
TEST(StatusRules, ConditionIsEqualityOfTheUnsignedByte) {
  struct Case {
    std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{87, 240}}, {"NXR_6"}},
      {{{87, 241}}, {"NXR_7"}},
      {{{87, 239}}, {}},
      {{{87, 242}}, {}},
      {{{87, 3}}, {}},
      {{{82, 240}}, {}},
      {{{82, 3}}, {"NXR_1"}},
      {{{83, 3}}, {}},
      {{{83, 0xF0}}, {"NXR_2"}},
      {{{83, 0xF1}}, {}},
      {{{168, 0xEF}}, {}},
      {{{118, 240}, {119, 240}}, {"NXR_38", "NXR_39"}},
      {{{160, 240}, {161, 240}, {162, 240}}, {"NXR_82", "NXR_83"}},
      // Bytes that no rule reads.
      {{{88, 240}, {101, 240}, {169, 240}, {181, 240}, {81, 240}}, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    // The failure message reads the first pair, so each case needs at least one byte.
    EXPECT_EQ(true_keys(rig.run(c.bytes)), c.expected) << c.bytes.begin()->first;
  }
}

TEST(StatusRules, BothRulesOfASharedIdReportWithTheirOwnInstance) {
  Rig rig;
  const auto reports = rig.run({{118, 240}, {119, 240}});
  std::vector<std::pair<bool, unsigned short>> shared;
  for (const Call& c : reports)
    if (c.alarm_id == "2A2420801") shared.emplace_back(c.condition, c.instance);
  EXPECT_THAT(shared, ElementsAre(std::pair{true, 1}, std::pair{true, 2}));
}

TEST(StatusRules, TextsAreTheSystemsOwn) {
  Rig rig;
  const auto reports = rig.run();
  ASSERT_EQ(reports.size(), kRuleCount);
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    EXPECT_EQ(reports[i].first_text, kRows[i].first_text) << kRows[i].key;
    EXPECT_EQ(reports[i].second_text, kRows[i].second_text) << kRows[i].key;
  }
}

TEST(StatusRules, OnlyTheLastRuleTakesAndAdvancesRuleSeq) {
  struct Case {
    std::uint16_t before, after;
  };
  for (const Case c : {Case{1, 2}, Case{7, 8}, Case{0xFFFF, 0}}) {
    Rig rig;
    // Set directly, without Rig::run, which would put rule_seq back to 1. From 0xFFFF the last
    // report carries 65535 and the 16-bit counter wraps to 0.
    rig.dev.rule_seq = c.before;
    rig.dev.RunCheckThreshold();
    const auto reports = rig.host.of("check_threshold_bool");
    ASSERT_EQ(reports.size(), kRuleCount);
    // Stops before the last row, whose listed instance of 1 holds only when rule_seq starts at 1.
    for (std::size_t i = 0; i + 1 < kRuleCount; ++i)
      EXPECT_EQ(reports[i].instance, kRows[i].instance) << c.before << " " << i;
    EXPECT_EQ(reports.back().instance, c.before);
    EXPECT_EQ(rig.dev.rule_seq, c.after);
  }
}

// Host services whose report fails on the third call.
struct FailingReports : RecordingServices {
  bool check_threshold_bool(RyvVDevice& dev, int level, const std::string& key,
                            const std::string& id, const std::string& first,
                            const std::string& second, bool condition,
                            unsigned short instance) override {
    // Recorded before the throw, so the failing call is itself counted.
    RecordingServices::check_threshold_bool(dev, level, key, id, first, second, condition,
                                            instance);
    // Only the third call throws. Had the run gone on, later calls would be recorded and the count
    // would pass 3.
    if (calls.size() == 3) throw std::runtime_error("host store full");
    return true;
  }
};

// The exception leaves the loop at the third rule, so the remaining 21 are not reported and
// rule_seq, taken by the last rule, is not advanced.
TEST(StatusRules, HostFailureStopsTheRunAndReachesTheCaller) {
  FailingReports host;
  NXR dev;
  dev.set_services(&host);
  EXPECT_THROW(dev.RunCheckThreshold(), std::runtime_error);
  EXPECT_EQ(host.calls.size(), 3U);
  RecordingServices next_host;  // the device keeps nothing of the failed run
  dev.set_services(&next_host);
  dev.RunCheckThreshold();
  // The next run starts again at the first rule and reports the whole table, not just the part
  // that was cut off.
  EXPECT_EQ(next_host.of("check_threshold_bool").size(), kRuleCount);
}

}  // namespace
