// The built-in status rules, reported every completed round.
//
// Each rule compares one unsigned status byte of block44 with one code and
// reports the outcome, true or false, to the host with level 1 and its key,
// alarm id, two texts and instance, in table order, every round. The host
// keeps the alarm states; nothing here remembers an earlier round. The last
// rule's instance is the round's rule_seq, which it then advances.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "nxr/nxr.h"

namespace {

// Instance of a rule that takes rule_seq and then increments it.
constexpr std::uint16_t kFromRuleSeq = 0;
constexpr int kRuleLevel = 1;

struct StatusRule {
  const char* key;
  const char* alarm_id;
  const char* first_text;
  const char* second_text;
  std::size_t offset;  // record offset of the status byte
  std::uint8_t code;   // value that makes the condition true
  std::uint16_t instance;
};

constexpr StatusRule kStatusRules[] = {
    {"NXR_1", "2A2430401", "不同步故障告警", "不同步故障告警", 82, 3, 1},
    {"NXR_2", "2A2417001", "输出电源中断告警", "主路电压异常", 83, 240, 1},
    {"NXR_3", "2A2430801", "UPS整流器故障告警", "整流器故障告警", 84, 240, 1},
    {"NXR_4", "2A2430701", "UPS逆变器故障告警", "逆变器故障告警", 85, 240, 1},
    {"NXR_5", "2A2215E04", "旁路电源线电压过高", "旁路状态（电压或频率）超限", 86, 240, 1},
    {"NXR_6", "2A2227402", "蓄电池组总电压过低", "电池组1 低于下限（关机点）", 87, 240, 1},
    {"NXR_7", "2A2227404", "蓄电池组总电压过高", "电池组1 高于上限（电压过高 ）", 87, 241, 1},
    {"NXR_22", "2A2431C01", "风机故障告警", "风扇故障告警", 102, 240, 1},
    {"NXR_23", "2A2240104", "设备温度过高", "温度过高告警", 103, 240, 1},
    {"NXR_24", "2A2433701", "即将停机告警", "紧急关机", 104, 240, 1},
    {"NXR_28", "2A2415401", "旁路电源故障告警", "旁路故障告警", 108, 240, 1},
    {"NXR_38", "2A2420801", "电池组接触器故障告警", "电池组1接触器故障", 118, 240, 1},
    {"NXR_39", "2A2420801", "电池组接触器故障告警", "电池组2接触器故障", 119, 240, 2},
    {"NXR_40", "2A2433801", "电池变换器告警", "电池组1变换器故障", 120, 240, 1},
    {"NXR_41", "2A2433801", "电池变换器告警", "电池组2变换器故障", 121, 240, 2},
    {"NXR_52", "2A2227204", "电池组1温度过高", "电池组1温度过高", 130, 240, 1},
    {"NXR_53", "2A2227204", "电池组2温度过高", "电池组2温度过高", 131, 240, 2},
    {"NXR_62", "2A2410B01", "主机输入熔丝故障告警", "主路熔丝断", 140, 240, 1},
    {"NXR_71", "2A2410C01", "主机输出熔丝故障告警", "输出熔丝断", 149, 240, 1},
    {"NXR_75", "2A2211004", "输出相电压过高", "交流输出过压", 153, 240, 1},
    {"NXR_76", "2A2211804", "交流输出电流过高", "逆变器过流", 154, 240, 1},
    {"NXR_82", "2A2400201", "通信故障告警", "整流通讯故障", 160, 240, 1},
    {"NXR_83", "2A2400201", "通信故障告警", "逆变通讯故障", 161, 240, 2},
    {"NXR_90", "2A2220105", "逆变器输入电压异常", "输出电压异常", 168, 240, kFromRuleSeq},
};

constexpr bool rules_read_block44() {
  for (const StatusRule& rule : kStatusRules)
    if (rule.offset < offsetof(NXR_Data_t, block44) ||
        rule.offset >= offsetof(NXR_Data_t, table_e1))
      return false;
  return true;
}
static_assert(rules_read_block44());

struct RuleStrings {
  std::string key, alarm_id, first_text, second_text;
};

// Built once: the host takes the texts by reference, and the round's path
// stays free of allocations.
const std::array<RuleStrings, std::size(kStatusRules)>& rule_strings() {
  static const auto strings = [] {
    std::array<RuleStrings, std::size(kStatusRules)> built;
    for (std::size_t i = 0; i < built.size(); ++i)
      built[i] = {kStatusRules[i].key, kStatusRules[i].alarm_id, kStatusRules[i].first_text,
                  kStatusRules[i].second_text};
    return built;
  }();
  return strings;
}

}  // namespace

void NXR::RunCheckThreshold() {
  const auto& strings = rule_strings();
  for (std::size_t i = 0; i < std::size(kStatusRules); ++i) {
    const StatusRule& rule = kStatusRules[i];
    const bool condition = record_bytes()[rule.offset] == rule.code;
    const std::uint16_t instance = rule.instance == kFromRuleSeq ? rule_seq++ : rule.instance;
    const RuleStrings& s = strings[i];
    CheckThresholdBool(kRuleLevel, s.key, s.alarm_id, s.first_text, s.second_text, condition,
                       instance);
  }
}
