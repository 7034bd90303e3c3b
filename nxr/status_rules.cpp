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
#include "nxr/nxr_tables.h"

namespace {

constexpr int kRuleLevel = 1;

struct RuleStrings {
  std::string key, alarm_id, first_text, second_text;
};

// Built once: the host takes the texts by reference, and the round's path
// stays free of allocations.
const std::array<RuleStrings, std::size(kNxrStatusRules)>& rule_strings() {
  static const auto strings = [] {
    std::array<RuleStrings, std::size(kNxrStatusRules)> built;
    for (std::size_t i = 0; i < built.size(); ++i)
      built[i] = {kNxrStatusRules[i].key, kNxrStatusRules[i].alarm_id,
                  kNxrStatusRules[i].first_text, kNxrStatusRules[i].second_text};
    return built;
  }();
  return strings;
}

}  // namespace

void NXR::RunCheckThreshold() {
  const auto& strings = rule_strings();
  for (std::size_t i = 0; i < std::size(kNxrStatusRules); ++i) {
    const ryv::StatusItem& rule = kNxrStatusRules[i];
    const bool condition = record_bytes()[rule.offset] == rule.code;
    const std::uint16_t instance =
        rule.instance == ryv::kInstanceFromRuleSeq ? rule_seq++ : rule.instance;
    const RuleStrings& s = strings[i];
    CheckThresholdBool(kRuleLevel, s.key, s.alarm_id, s.first_text, s.second_text, condition,
                       instance);
  }
}
