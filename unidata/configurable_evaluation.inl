// The evaluation that the operator mode selects, run once per round.
//
// Look-ups here insert on a miss, as the host expects: a rule naming an
// alarm id the host maps do not hold adds a zero entry to them, and a rule
// naming a signal json_data_ does not hold adds a null member.
#pragma once

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "unidata/rule_files.inl"  // the rule format and its split_at_first

namespace ryv::evaluation_detail {

// The JSON library's stream form of a value, exactly as operator<< writes
// it. The writer is made once per thread: making one costs more than the
// writing. The view is valid until the next call on the same thread.
inline std::string_view json_stream_text(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer(
      Json::StreamWriterBuilder().newStreamWriter());
  thread_local std::ostringstream out;
  out.str(std::string());
  writer->write(value, &out);
  return out.view();
}

// The comparison words of the "ALARM" rules, with the JSON library's
// ordering (values of different types order by type before value).
struct ValueComparison {
  std::string_view word;
  bool (*holds)(const Json::Value& value, const Json::Value& limit);
};
inline constexpr ValueComparison kValueComparisons[] = {
    {"upper", [](const Json::Value& v, const Json::Value& l) { return v > l; }},
    {"lower", [](const Json::Value& v, const Json::Value& l) { return v < l; }},
    {"equal", [](const Json::Value& v, const Json::Value& l) { return v == l; }},
    {"notequal", [](const Json::Value& v, const Json::Value& l) { return v != l; }},
};

inline const ValueComparison* find_value_comparison(std::string_view word) {
  for (const ValueComparison& c : kValueComparisons)
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace ryv::evaluation_detail

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateConfiguredRules() {
  if (b_mode_ != 1 && b_mode_ != 3 && b_mode_ != 5) return;
  GenJsonData();  // before the lock: a device's GenJsonData may take it itself
  const std::scoped_lock lock(check_mutex_);
  if (b_mode_ == 1) {
    EvaluateUnicomRules();
  } else if (b_mode_ == 3) {
    EvaluateMobileRules();
  } else {
    EvaluateLimitTables();
  }
}

// Mode 1: per-signal checks over the "AI" rules. The threshold check and the
// report settings use the operator's companion id of the signal's alarm id:
// '6' at index 3 and '1' at index 8. Operator ids have 9 characters; of a
// shorter id only the positions it has are replaced, so a malformed rule
// file never makes the device write past the id.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateUnicomRules() {
  constexpr std::pair<std::size_t, char> kCompanionChars[] = {{3, '6'}, {8, '1'}};
  std::string companion_id;
  for (const auto& [signal, rule] : ai_signals_) {
    const auto& [alarm_id, name] = rule;
    const Json::Value& value = json_data_[signal];
    if (value.isNull()) continue;
    companion_id = alarm_id;
    for (const auto& [index, c] : kCompanionChars)
      if (index < companion_id.size()) companion_id[index] = c;
    RyvVDevice::CheckThreshold(companion_id, name, value.asFloat(), 1);
    CheckAOReport(companion_id, alarm_id, value.asFloat());
  }
}

// Mode 3: comparison rules over the "ALARM" rules. A rule's key is the
// signal name, optionally followed by "_" and a suffix that keeps several
// rules of one signal apart; its value is the alarm id and the comparison
// word, joined by ",". Every rule is logged; one whose alarm id has no
// level is not checked.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateMobileRules() {
  std::string text;
  for (const auto& [key, rule] : alarm_rules_) {
    const std::string data_name = key.substr(0, key.find('_'));
    const auto [alarm_id, comparison_word] = ryv::settings_detail::split_at_first(rule, ',');

    const int level = this->alarm_levels[alarm_id];
    const float threshold = this->alarm_thresholds[alarm_id];
    const Json::Value& value = json_data_[data_name];
    const std::string_view shown = ryv::evaluation_detail::json_stream_text(value);
    std::cout << "dataName:" << data_name << " alarmId:" << alarm_id
              << " alarmComp:" << comparison_word << " level:" << level << " realvalue:" << shown
              << " vs " << threshold << '\n';
    if (level == 0) continue;

    const std::string& desc = alarm_descs_[alarm_id];
    const auto* comparison = ryv::evaluation_detail::find_value_comparison(comparison_word);
    if (comparison == nullptr) continue;
    text.assign(desc).append(shown);
    const bool condition = comparison->holds(value, Json::Value(static_cast<double>(threshold)));
    RyvVDevice::CheckThresholdBool(level, alarm_id, alarm_id, alarm_names_[alarm_id], text,
                                   condition, 1);
  }
}

// Mode 5: the four limit tables, upper before lower, first before second.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateLimitTables() {
  const std::pair<std::map<std::string, LimitRule>*, bool> tables[] = {
      {&up_limits_, true}, {&up2_limits_, true}, {&low_limits_, false}, {&low2_limits_, false}};
  for (const auto& [table, upper] : tables) CheckSignalThresholdMap(*table, upper);
}
